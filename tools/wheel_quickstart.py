"""The quick start, as a user runs it after `pip install "pelorin-remote[testing]"`:
run by tools/wheel.sh with each wheel's own interpreter, in a virtual
environment of its own, outside the checkout."""

import asyncio
import sys

import pelorin_remote
from pelorin_remote.testing import SimulatedGateway


async def main(url: str, token: str) -> None:
    async with pelorin_remote.connect(url, token) as system:
        info = await system.query_system_info()
        script = await system.start_script("scripts/lights")
        sequence = await system.play_sequence("projects/show")
        try:
            await system.stop_script("scripts/missing")
        except pelorin_remote.GraphQLError as error:
            refused = error.errors[0]["message"]
    print(f"CPython {sys.version.split()[0]}, pelorin_remote {pelorin_remote.__version__} from "
          f"{pelorin_remote.__file__}: {info.serial} {script.status} sequence {sequence.id}; refused: {refused}")
    assert (info.serial, script.status, sequence.id) == ("SIM-0001", "RUNNING", "1"), (info, script, sequence)


with SimulatedGateway(scripts={"scripts/lights": "LOADED"}, projects=["projects/show"]) as gateway:
    asyncio.run(main(gateway.url, gateway.token()))
