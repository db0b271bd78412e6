"""The operations are declared once, in the native module's catalogue
(pelorin_remote._catalogue reads it). What is made from it must follow it:
the native method table, the written-out methods of sync.py and the stub
(tools/generate_operations.py), the command-line tool's subcommands and
presentations, and the simulated gateway's resolvers. An operation
outside the catalogue, or one that some part can't serve, fails here."""

from __future__ import annotations

import ast
import dataclasses
import importlib.util
import inspect
import json
import textwrap
from types import ModuleType
from typing import Any

import pytest

from conftest import ROOT

PACKAGE = ROOT / "src" / "python" / "pelorin_remote"
GENERATE = ROOT / "tools" / "generate_operations.py"
# Pelorin's methods that are not operations.
NOT_OPERATIONS = {"close", "closed", "set_auth_token"}
NOT_OPERATIONS_BLOCKING = {"_close_blocking", "_connect_blocking"}


@pytest.fixture(scope="module")
def catalogue(pelorin_remote) -> ModuleType:
    return importlib.import_module("pelorin_remote._catalogue")


@pytest.fixture(scope="module")
def generate(pelorin_remote) -> ModuleType:
    spec = importlib.util.spec_from_file_location("generate_operations", GENERATE)
    assert spec is not None and spec.loader is not None
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def made_up(catalogue: ModuleType, result: type, **fields: Any) -> Any:
    """An operation the catalogue does not have, for what must serve any operation."""
    base = dict(name="cue_lights", parameters=("project_path", "cue_name"), result=result,
                summary="Cues the lights of the project at project_path.\nThe cue is named cue_name.",
                returns="a PlayingSequence", document="query CueLights { system { serial } }", command="cue",
                command_summary="cue the lights", command_description="Cues the lights.",
                parameter_help=("the project's path", "the cue's name"))
    return catalogue.Operation(**{**base, **fields})


def stub_pelorin_methods() -> dict[str, ast.FunctionDef]:
    tree = ast.parse((PACKAGE / "_native.pyi").read_text(encoding="utf-8"))
    [pelorin] = [node for node in tree.body if isinstance(node, ast.ClassDef) and node.name == "Pelorin"]
    return {node.name: node for node in pelorin.body if isinstance(node, ast.FunctionDef)}


def argument_names(function: ast.FunctionDef) -> list[str]:
    arguments = function.args
    return [a.arg for a in [*arguments.posonlyargs, *arguments.args, *arguments.kwonlyargs]]


# -- the parts made from the catalogue follow it


def test_the_generated_parts_are_what_the_tool_writes(catalogue, generate):
    stale = generate.stale_files(catalogue.OPERATIONS)
    assert stale == [], (f"{', '.join(path.name for path in stale)}: the operations' methods are not what the "
                         "catalogue gives; build, then run: .venv/bin/python tools/generate_operations.py")


def test_the_method_table_is_the_catalogue(pelorin_remote, catalogue):
    native = pelorin_remote._native.Pelorin
    methods = {name for name in vars(native) if not name.startswith("__")}
    names = [operation.name for operation in catalogue.OPERATIONS]
    assert methods - NOT_OPERATIONS - NOT_OPERATIONS_BLOCKING == {
        *names, *(operation.blocking_name for operation in catalogue.OPERATIONS)}
    for operation in catalogue.OPERATIONS:
        method, blocking = getattr(native, operation.name), getattr(native, operation.blocking_name)
        assert method.__doc__ == operation.async_docstring
        assert blocking.__doc__ == operation.blocking_docstring
        assert [(p.name, p.kind) for p in inspect.signature(method).parameters.values()][1:] == [
            *((name, inspect.Parameter.POSITIONAL_OR_KEYWORD) for name in operation.parameters),
            ("timeout", inspect.Parameter.KEYWORD_ONLY)]
        assert [(p.name, p.kind) for p in inspect.signature(blocking).parameters.values()] == [
            (name, inspect.Parameter.POSITIONAL_ONLY) for name in ("self", *operation.parameters, "timeout")]
        assert getattr(pelorin_remote, operation.result.__name__) is operation.result, operation.name


def test_sync_and_the_stub_declare_the_catalogue(pelorin_remote, catalogue):
    from pelorin_remote import sync

    operations = catalogue.OPERATIONS
    written = [name for name, value in vars(sync.Pelorin).items()
               if inspect.isfunction(value) and not name.startswith("_") and name not in NOT_OPERATIONS]
    assert written == [operation.name for operation in operations]
    stub = stub_pelorin_methods()
    assert {name for name in stub if name.startswith("_") and not name.startswith("__")} - NOT_OPERATIONS_BLOCKING \
        == {operation.blocking_name for operation in operations}
    for operation in operations:
        result = operation.result.__name__
        method = getattr(sync.Pelorin, operation.name)
        signature = inspect.signature(method)
        assert list(signature.parameters) == ["self", *operation.parameters, "timeout"]
        assert (inspect.getdoc(method), signature.return_annotation) == (operation.sync_docstring, result)

        declared, blocking = stub[operation.name], stub[operation.blocking_name]
        assert argument_names(declared) == ["self", *operation.parameters, "timeout"]
        assert [a.arg for a in declared.args.kwonlyargs] == ["timeout"]
        assert argument_names(blocking) == ["self", *operation.parameters, "timeout"]
        assert ast.unparse(declared.returns) == f"asyncio.Future[{result}]"
        assert ast.unparse(blocking.returns) == result
        assert ast.get_docstring(declared) == operation.async_docstring
        assert ast.get_docstring(blocking) == operation.blocking_docstring


def test_the_tool_writes_any_operation_as_its_entry_says(pelorin_remote, catalogue, generate):
    # Two parameters and a docstring of three lines, which no operation has yet.
    operation = made_up(catalogue, pelorin_remote.PlayingSequence)
    sync_class = "class Pelorin:\n" + "\n".join(generate.sync_methods([operation]))
    namespace: dict[str, Any] = {}
    exec(compile("from typing import Optional\n" + sync_class, "<generated>", "exec"), namespace)
    method = namespace["Pelorin"].cue_lights
    signature = inspect.signature(method)
    assert str(signature) == ("(self, project_path: 'str', cue_name: 'str', timeout: 'Optional[float]' = None) "
                              "-> 'PlayingSequence'")
    assert inspect.getdoc(method) == operation.sync_docstring
    [call] = [node for node in ast.walk(ast.parse(sync_class)) if isinstance(node, ast.Call)]
    assert ast.unparse(call) == "self._system._cue_lights_blocking(project_path, cue_name, timeout)"

    stub = ast.parse("class Pelorin:\n" + "\n".join(
        generate.stub_methods([operation]) + generate.stub_blocking_methods([operation])))
    declared, blocking = stub.body[0].body  # type: ignore[attr-defined]
    assert ast.unparse(declared.args) == "self, project_path: str, cue_name: str, *, timeout: float | None=None"
    assert ast.unparse(blocking.args) == "self, project_path: str, cue_name: str, timeout: float | None, /"
    assert ast.get_docstring(declared) == operation.async_docstring
    assert ast.get_docstring(blocking) == operation.blocking_docstring


def test_the_tool_refuses_a_file_without_its_markers(catalogue, generate):
    text = (PACKAGE / "sync.py").read_text(encoding="utf-8")
    broken = text.replace(generate.end_marker("operations"), "# the end")
    with pytest.raises(generate.MarkerError, match="'operations'"):
        generate.replace_region(broken, "operations", generate.sync_methods(catalogue.OPERATIONS))


# -- the command-line tool serves any operation


def test_subcommands_take_the_operations_arguments_in_order(pelorin_remote, catalogue):
    from pelorin_remote import _cli

    # A parameter named as an option must not take the option's place.
    operation = made_up(catalogue, pelorin_remote.PelorinSystemInfo,
                        parameters=("timeout", "cue_path", "project_path"),
                        parameter_help=("a timeout", "the cue's path", "the project's path"))
    parser = _cli.parser([operation])
    args = parser.parse_args(["cue", "t", "c", "p", "--timeout", "5"])
    assert (_cli.arguments(args, operation), args.timeout) == (("t", "c", "p"), 5.0)
    usage = parser._subparsers._group_actions[0].choices["cue"].format_usage()  # type: ignore[union-attr]
    assert usage.rstrip().endswith("TIMEOUT CUE_PATH PROJECT_PATH")


def test_an_operation_without_a_presentation_shows_its_arguments_and_fields(pelorin_remote, catalogue):
    from pelorin_remote import _cli

    operation = made_up(catalogue, pelorin_remote.PelorinSystemInfo)
    assert operation.name not in _cli.PRESENTATIONS
    presentation = _cli.presentation(operation)
    result = pelorin_remote._restore_result(pelorin_remote.PelorinSystemInfo, ("S-1", None, "2.0"))
    shown = presentation.shown(("projects/show", "blue"), result)
    assert json.loads(json.dumps(shown)) == {
        "project_path": "projects/show", "cue_name": "blue", "serial": "S-1", "name": None, "version": "2.0"}
    assert presentation.text(shown) == textwrap.dedent("""\
        project_path: projects/show
        cue_name:     blue
        serial:       S-1
        name:         (none)
        version:      2.0""")


# -- the simulated gateway serves every operation, or says which it can't


@pytest.mark.parametrize("fields, sdl, message", [
    pytest.param({"document": "query CueLights { system { serial "}, "",
                 "cue_lights: its document does not parse: Syntax Error: Expected Name, found <EOF>.",
                 id="not-parsing"),
    pytest.param({"document": "query CueLights { system { serial colour } }"}, "",
                 "cue_lights: its document does not validate against the simulated gateway's schema: "
                 "Cannot query field 'colour' on type 'System'.", id="not-in-the-schema"),
    pytest.param({"document": "query CueLights { lampCount }"}, "extend type Query { lampCount: Int! }",
                 "cue_lights: the simulated gateway has no resolver for Query.lampCount: define "
                 "resolve_lamp_count() in pelorin_remote.testing._schema", id="no-resolver"),
])
def test_the_simulated_gateway_names_an_operation_it_cannot_serve(pelorin_remote, catalogue, fields, sdl, message):
    from pelorin_remote.testing._schema import SDL, CatalogueMismatch, build_gateway_schema

    operations = [*catalogue.OPERATIONS, made_up(catalogue, pelorin_remote.PelorinSystemInfo, **fields)]
    with pytest.raises(CatalogueMismatch) as raised:
        build_gateway_schema(operations, SDL + sdl)
    assert str(raised.value) == message



def test_the_tool_writes_any_operation_as_a_fleets_method(pelorin_remote, catalogue, generate):
    operation = made_up(catalogue, pelorin_remote.PlayingSequence)
    options = ("*, concurrency: int=DEFAULT_CONCURRENCY, deadline: Optional[float]=None, "
               "timeout: Optional[float]=None, progress: Optional[ProgressCallback]=None")
    for writer, call in [
        (generate.fleet_methods, "self.run('cue_lights', project_path, cue_name, concurrency=concurrency, "
                                 "deadline=deadline, timeout=timeout, progress=progress)"),
        (generate.sync_fleet_methods, "self._wait(self._fleet.cue_lights(project_path, cue_name, "
                                      "concurrency=concurrency, deadline=deadline, timeout=timeout, "
                                      "progress=progress))"),
    ]:
        [method] = ast.parse("class Fleet:\n" + "\n".join(writer([operation]))).body[0].body  # type: ignore[attr-defined]
        assert ast.unparse(method.args) == f"self, project_path: str, cue_name: str, {options}"
        assert ast.unparse(method.returns) == "list[Outcome[PlayingSequence]]"
        assert ast.get_docstring(method) == (
            "On every system: cues the lights of the project at project_path.\nThe cue is named cue_name.\n"
            "Returns one Outcome per system, in the fleet's order; a result is a PlayingSequence.")
        [returned] = [node for node in ast.walk(method) if isinstance(node, ast.Return)]
        assert ast.unparse(returned.value).removeprefix("await ") == call


def test_the_fleets_follow_the_catalogue(pelorin_remote, catalogue):
    from pelorin_remote import sync

    for fleet in (pelorin_remote.Fleet, sync.Fleet):
        written = [name for name, value in vars(fleet).items()
                   if inspect.isfunction(value) and name in {o.name for o in catalogue.OPERATIONS}]
        assert written == [operation.name for operation in catalogue.OPERATIONS]
