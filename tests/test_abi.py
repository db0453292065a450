"""One module file for every interpreter from 3.11 on: the staged modules (and the test module
beside them) carry the stable ABI's file suffix, and every symbol of the interpreter they use
is one of the stable ABI of 3.11. A call outside it links against the interpreter the module
was built with and fails the import in another one ("undefined symbol"), or, for one that
only newer interpreters have, in 3.11 itself.

The list of the stable ABI's symbols is the one a 3.11 interpreter checks itself against
(test.test_stable_abi_ctypes of its own test suite: Debian's libpython3.11-testsuite, or the
test folder of a 3.11 that pyenv built). The symbols are read with readelf, which reads the
modules of every CPU."""

import ast
import re
import shutil
import subprocess
from pathlib import Path

import pytest

from conftest import PYROOT, STAGE

# The feature macros of Linux: the symbols the list adds under them exist here too.
LINUX_FEATURES = {"HAVE_FORK", "PY_HAVE_THREAD_NATIVE_ID"}


def stable_abi_lists():
    """Where a 3.11 interpreter's own list of the stable ABI may be, best first."""
    places = [Path("/usr/lib/python3.11/test/test_stable_abi_ctypes.py")]
    if shutil.which("pyenv"):
        done = subprocess.run(["pyenv", "prefix", "3.11"], capture_output=True, text=True)
        for prefix in done.stdout.split(":") if done.returncode == 0 else []:
            places.append(Path(prefix.strip()) / "lib" / "python3.11" / "test" / "test_stable_abi_ctypes.py")
        root = subprocess.run(["pyenv", "root"], capture_output=True, text=True).stdout.strip()
        if root:
            places += sorted(Path(root).glob("versions/3.11*/lib/python3.11/test/test_stable_abi_ctypes.py"))
    return [p for p in places if p.is_file()]


def stable_abi_3_11(path):
    """The symbols of SYMBOL_NAMES, with those it adds under the feature macros of Linux."""
    tree = ast.parse(path.read_text(encoding="utf-8"))
    names = set()

    def strings(node):
        return {e.value for e in getattr(node, "elts", []) if isinstance(e, ast.Constant)}

    for node in tree.body:
        if isinstance(node, ast.Assign) and any(getattr(t, "id", None) == "SYMBOL_NAMES" for t in node.targets):
            names |= strings(node.value)
        elif isinstance(node, ast.If) and isinstance(node.test, ast.Subscript):
            macro = getattr(node.test.slice, "value", None)
            if macro in LINUX_FEATURES:
                for inner in node.body:
                    if isinstance(inner, ast.AugAssign) and getattr(inner.target, "id", None) == "SYMBOL_NAMES":
                        names |= strings(inner.value)
    return names


@pytest.fixture(scope="module")
def stable_abi():
    lists = stable_abi_lists()
    if not lists:
        pytest.skip("no list of the stable ABI of 3.11 on this machine: install Debian's libpython3.11-testsuite "
                    "(./dev does) or a Python 3.11 with pyenv")
    names = stable_abi_3_11(lists[0])
    assert len(names) > 700, f"{lists[0]} does not read as the list of the stable ABI"
    return names


def modules():
    found = sorted((PYROOT / "TALVO").glob("TALVO_build*.so"))
    found += sorted((PYROOT / "Components" / "Converter").glob("TalvoDescr*.so"))
    found += sorted((STAGE.parent / "probe").glob("log_scan_probe*.so"))
    return found


def undefined_symbols(path):
    done = subprocess.run(["readelf", "--dyn-syms", "--wide", str(path)], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    symbols = set()
    for line in done.stdout.splitlines():
        fields = line.split()
        # Num: Value Size Type Bind Vis Ndx Name
        if len(fields) >= 8 and fields[6] == "UND":
            symbols.add(fields[7].split("@")[0])
    return symbols


def test_each_module_is_one_file_for_every_interpreter():
    names = [p.name for p in modules()]
    assert names == ["TALVO_build.abi3.so", "TalvoDescr.abi3.so", "log_scan_probe.abi3.so"]


@pytest.mark.skipif(shutil.which("readelf") is None, reason="readelf (binutils) is not installed")
@pytest.mark.parametrize("module", modules(), ids=lambda p: p.name)
def test_the_interpreter_symbols_are_all_in_the_stable_abi_of_3_11(module, stable_abi):
    used = {s for s in undefined_symbols(module) if re.match(r"_?Py", s)}
    assert len(used) > 20, f"{module.name}: the interpreter's symbols were not found"
    assert sorted(used - stable_abi) == []
