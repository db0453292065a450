"""The stand-in host, the stand-in servers and the tools each import only from below them.

sim/host/ is the stand-in host's import root and sim/servers/ the servers'; neither imports the
other or the tools, which may use both. Inside the host, hostcore lies beneath enigma and the
stand-in's screens and components, and hostsim (Host, the session, the skin reader), which drives
them, above: `enigma` then imports what it reports to without importing the Host that imports it.
The imports are read from the sources, those inside functions too (where a cycle hides), and each
import root is then imported alone, in every order a user may start with."""

import ast
import subprocess
import sys
from pathlib import Path

import pytest

from conftest import native_only
from staging import ROOT, SIM_HOST, SIM_SERVERS

pytestmark = native_only("reads the sources and imports them, the same on every CPU")

TOOLS = ROOT / "tools"


def top_level_names(root):
    """The names a folder on sys.path makes importable: its modules and packages."""
    return {p.stem if p.is_file() else p.name for p in root.iterdir()
            if (p.is_file() and p.suffix == ".py") or (p / "__init__.py").is_file()}


HOST_CORE = {"hostcore"}
HOST_TOP = {"hostsim"}
HOST = top_level_names(SIM_HOST)
SERVERS = top_level_names(SIM_SERVERS)
TOOL_MODULES = top_level_names(TOOLS)


def imported(path):
    """The top-level names of the modules `path` imports absolutely, anywhere in it."""
    found = set()
    for node in ast.walk(ast.parse(path.read_text(encoding="utf-8"), str(path))):
        if isinstance(node, ast.Import):
            found |= {alias.name.split(".")[0] for alias in node.names}
        elif isinstance(node, ast.ImportFrom) and node.level == 0:
            found.add(node.module.split(".")[0])
    return found


def sources(root, *, under=None):
    top = root / under if under else root
    return sorted(p for p in top.rglob("*.py") if "__pycache__" not in p.parts)


# (what, the files, the names they must not import)
RULES = [
    ("stand-in servers", lambda: sources(SIM_SERVERS), HOST | TOOL_MODULES),
    ("stand-in host", lambda: sources(SIM_HOST), SERVERS | TOOL_MODULES),
    ("host core", lambda: sources(SIM_HOST, under="hostcore"), HOST - HOST_CORE),
    ("host beneath Host", lambda: [p for p in sources(SIM_HOST)
                                   if p.relative_to(SIM_HOST).parts[0] not in HOST_CORE | HOST_TOP],
     HOST_TOP),
]


def test_the_folders_hold_separate_names():
    assert HOST_CORE | HOST_TOP <= HOST and {"enigma", "Components", "Screens"} <= HOST
    assert {"buildserver", "moviedb", "httpstub"} <= SERVERS
    assert {"staging", "refreshwatch"} <= TOOL_MODULES
    assert not (HOST & SERVERS or HOST & TOOL_MODULES or SERVERS & TOOL_MODULES)


@pytest.mark.parametrize("what, files, forbidden", RULES, ids=[r[0] for r in RULES])
def test_each_layer_imports_only_from_below(what, files, forbidden):
    files = files()
    assert files
    wrong = {str(p.relative_to(ROOT)): sorted(imported(p) & forbidden) for p in files}
    assert {p: names for p, names in wrong.items() if names} == {}


def alone(root, code):
    """Runs `code` in an interpreter whose path holds the interpreter's own library and `root`
    only (-I: no PYTHONPATH, no current folder; -B: no byte code written into the checkout)."""
    done = subprocess.run([sys.executable, "-I", "-B", "-c", f"import sys; sys.path.insert(0, {str(root)!r})\n" + code],
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr


@pytest.mark.parametrize("first", ["enigma", "hostsim", "hostcore.runtime", "Components.ActionMap", "Screens.Screen"])
def test_the_host_imports_alone_whichever_module_comes_first(first):
    alone(SIM_HOST, f"import {first}\nfrom hostsim import Host\nHost().close()\n")


def test_the_servers_import_alone():
    alone(SIM_SERVERS, "".join(f"import {name}\n" for name in sorted(SERVERS)))
