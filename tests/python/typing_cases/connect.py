# What a type checker says of connect() and what it gives, in each form of
# use: each line that must draw an error, or reveal a type, says so at its end.
# Checked with mypy --strict by tests/python/test_typed_connect.py; never run.
import asyncio

import pelorin_remote
from pelorin_remote import sync


async def awaited(url: str, token: str) -> None:
    system = await pelorin_remote.connect(url, token)
    reveal_type(system)  # reveal: pelorin_remote._native.Pelorin
    system.satrt_script("scripts/x")  # error: attr-defined
    await system.start_script(42)  # error: arg-type
    await system.play_sequence()  # error: call-arg
    info = await system.query_system_info()
    info.serail  # error: attr-defined
    reveal_type((await system.start_script("scripts/x")).status)  # reveal: Literal['LOADED'] | Literal['RUNNING'] | Literal['ERROR'] | None
    reveal_type(await asyncio.wait_for(pelorin_remote.connect(url, token), 5))  # reveal: pelorin_remote._native.Pelorin


async def in_blocks(url: str, token: str) -> None:
    async with pelorin_remote.connect(url, token) as system:
        reveal_type(system)  # reveal: pelorin_remote._native.Pelorin
    async for system in pelorin_remote.connect(url, token, reconnect_wait=0.5, max_reconnect_wait=30):
        reveal_type(system)  # reveal: pelorin_remote._native.Pelorin
        system.stop_scrip("scripts/x")  # error: attr-defined


def options(url: str, token: str) -> None:
    pelorin_remote.connect(url, token, opem_timeout=1.0)  # error: call-arg
    pelorin_remote.connect(url, token, open_timeout="10")  # error: arg-type
    pelorin_remote.connect(url, token, reconnect_wait=None)  # error: arg-type
    pelorin_remote.connect(url)  # error: call-arg
    # The blocking connect never reconnects.
    sync.connect(url, token, reconnect_wait=1.0)  # error: call-arg
    reveal_type(sync.connect(url, token).query_system_info())  # reveal: pelorin_remote._native.PelorinSystemInfo
