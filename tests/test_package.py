"""What a receiver gets: the tree the install rules make, and the opkg packages that
./dev package writes into build/packages, opened with ar and tar as opkg would open them."""

import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

from conftest import ROOT, SIM_HOST, STAGE

PYROOT = "usr/lib/enigma2/python"
SOURCE = ROOT / PYROOT
PACKAGE_DIR = ROOT / "build" / "packages"
NAME = "enigma2-plugin-extensions-talvobuild"
# The receivers' name of each CPU: Debian's architecture and the triplet of its tools.
CPUS = {"armv7ahf-neon": ("armhf", "arm-linux-gnueabihf"),
        "mips32el": ("mipsel", "mipsel-linux-gnu"),
        "aarch64": ("arm64", "aarch64-linux-gnu")}
# The emulated CPUs each package is tried on (None: qemu's default). The 32-bit ARM package is
# for Cortex-A7, A9 and A15 images, and a Cortex-A9 has neither VFPv4 nor integer divide; for
# 64-bit ARM the receivers' ARMv8.0 core (qemu's default computes pointer authentication, which
# the newer interpreters use, 5 to 25 times slower).
QEMU_CPUS = {"armv7ahf-neon": [None, "cortex-a9"], "aarch64": ["cortex-a53"]}
# The GCC release whose C++ runtime first has a symbol version.
GCC_OF_GLIBCXX = {"GLIBCXX_3.4.29": "11.1.0", "GLIBCXX_3.4.30": "12.1.0", "GLIBCXX_3.4.31": "13.1.0"}


def expected_tree(suffix_of):
    """Every file a receiver holds, relative to /: the two modules (with their file suffix),
    the pictures, the menu entry's Python files, the sample configuration and the command
    that writes the real one."""
    files = {f"{PYROOT}/TALVO/TALVO_build{suffix_of('TALVO_build')}",
             f"{PYROOT}/Components/Converter/TalvoDescr{suffix_of('TalvoDescr')}",
             "etc/enigma2/talvo.conf.sample", "usr/bin/talvo-config"}
    files |= {f"{PYROOT}/TALVO/boxes/{p.name}" for p in (SOURCE / "TALVO" / "boxes").glob("*.png")}
    files |= {f"{PYROOT}/Plugins/Extensions/TalvoBuild/{p.name}"
              for p in (SOURCE / "Plugins" / "Extensions" / "TalvoBuild").glob("*.py")}
    return files


def files_under(top):
    return {p.relative_to(top).as_posix() for p in Path(top).rglob("*") if not p.is_dir()}


def module_suffix(files, name):
    """The suffix the tree's module `name` carries: .abi3.so (the stable ABI), one interpreter's
    own .cpython-311-<triplet>.so, or .so."""
    found = [f for f in files if re.fullmatch(rf".*/{name}(\.abi3|\.cpython-\d+-[\w-]+)?\.so", f)]
    assert len(found) == 1, f"{name}: {found}"
    return found[0][found[0].rindex("/") + 1 + len(name):]


# --- the install rules --------------------------------------------------------------------------

def test_stage_is_exactly_the_receiver_tree():
    files = files_under(STAGE)
    assert files == expected_tree(lambda name: module_suffix(files, name))


def test_cmake_install_into_an_empty_folder_gives_the_receiver_tree(tmp_path):
    build = STAGE.parent
    if shutil.which("cmake") is None or not (build / "cmake_install.cmake").exists():
        pytest.skip(f"no CMake build beside the stage {STAGE}")
    done = subprocess.run(["cmake", "--install", str(build), "--prefix", "/"], capture_output=True,
                          text=True, env={**os.environ, "DESTDIR": str(tmp_path / "root")})
    assert done.returncode == 0, done.stderr
    assert files_under(tmp_path / "root") == files_under(STAGE)


# --- the packages -------------------------------------------------------------------------------

PACKAGES = sorted(PACKAGE_DIR.glob("*.ipk"))
packaged = pytest.mark.skipif(not PACKAGES or shutil.which("ar") is None,
                              reason="no packages in build/packages (./dev package writes them)")
# Under emulation the package checks would only run the emulator from inside itself.
on_build_machine = pytest.mark.skipif(bool(os.environ.get("TALVO_EMULATOR")),
                                      reason="packages are checked on the build machine")


class Package:
    def __init__(self, path):
        self.path = path
        m = re.fullmatch(rf"{NAME}_(?P<version>[^_]+)_(?P<arch>[^_]+)\.ipk", path.name)
        assert m, path.name
        self.version, self.arch = m["version"], m["arch"]

    def members(self):
        return subprocess.run(["ar", "t", str(self.path)], capture_output=True, text=True,
                              check=True).stdout.split()

    def member(self, name):
        return subprocess.run(["ar", "p", str(self.path), name], capture_output=True, check=True).stdout

    def listing(self, member):
        """(mode, owner, size, name) of each entry of a member tar, as `tar -tv` shows it."""
        out = subprocess.run(["tar", "--numeric-owner", "-tvzf", "-"], input=self.member(member),
                             capture_output=True, check=True).stdout.decode()
        rows = []
        for line in out.splitlines():
            mode, owner, size, _date, _time, name = line.split(None, 5)
            rows.append((mode, owner, int(size), name))
        return rows

    def extract(self, member, into):
        into.mkdir(parents=True, exist_ok=True)
        subprocess.run(["tar", "-xzf", "-", "-C", str(into)], input=self.member(member), check=True)
        return into

    def control(self):
        text = subprocess.run(["tar", "-xzOf", "-", "./control"], input=self.member("control.tar.gz"),
                              capture_output=True, check=True).stdout.decode()
        fields, last = {}, None
        for line in text.splitlines():
            if line.startswith(" ") and last:
                fields[last] += "\n" + line
            else:
                last, value = line.split(":", 1)
                fields[last] = value.strip()
        return fields


@pytest.fixture(params=[pytest.param(p, id=p.stem.rsplit("_", 1)[-1]) for p in PACKAGES])
def package(request):
    return Package(request.param)


@packaged
@on_build_machine
def test_members_in_order(package):
    assert package.members() == ["debian-binary", "control.tar.gz", "data.tar.gz"]
    assert package.member("debian-binary") == b"2.0\n"


@packaged
@on_build_machine
def test_data_is_the_receiver_tree_owned_by_root_with_its_modes(package):
    rows = package.listing("data.tar.gz")
    files = {name[2:]: mode for mode, _, _, name in rows if not mode.startswith("d")}
    assert all(name.startswith("./") for *_, name in rows)
    assert set(files) == expected_tree(lambda name: module_suffix(files, name))
    assert {owner for _, owner, _, _ in rows} == {"0/0"}
    assert {mode for mode, *_ in rows if mode.startswith("d")} == {"drwxr-xr-x"}
    for name, mode in files.items():
        if name == "etc/enigma2/talvo.conf":
            assert mode == "-rw-------", "the configuration holds secrets"
        elif name == "usr/bin/talvo-config":
            assert mode == "-rwxr-xr-x", "the box's owner runs it as a command"
        else:
            assert mode in ("-rw-r--r--", "-rwxr-xr-x"), name


@packaged
@on_build_machine
def test_control_fields(package, tmp_path):
    fields = package.control()
    triplet = CPUS[package.arch][1]
    assert fields["Package"] == NAME
    assert fields["Architecture"] == package.arch
    assert fields["Version"] == package.version
    assert re.fullmatch(r"\d+\.\d+\.\d+\+git\d{8}\.[0-9a-f]{7,}", package.version)
    assert fields["Description"].strip()
    depends = [d.strip() for d in fields["Depends"].split(",")]
    assert {"enigma2", "python3-requests", "python3-json"} <= set(depends)
    # The stable ABI's files load on every interpreter from the one they were built for on;
    # one version's own file suffix is looked for by that version only.
    files = {name[2:] for *_, name in package.listing("data.tar.gz")}
    suffixes = {module_suffix(files, name) for name in ("TALVO_build", "TalvoDescr")}
    bounds = sorted(d for d in depends if d.startswith("python3-core"))
    if suffixes == {".abi3.so"}:
        assert bounds == ["python3-core (>= 3.11)"]
    else:
        (suffix,) = suffixes
        major, minor = re.fullmatch(rf"\.cpython-(\d)(\d+)-{triplet}\.so", suffix).groups()
        assert bounds == [f"python3-core (<< {major}.{int(minor) + 1})", f"python3-core (>= {major}.{minor})"]

    # The C++ runtime at the version of the newest symbol version the modules ask for.
    objdump = shutil.which(f"{triplet}-objdump")
    if objdump is None:
        pytest.skip(f"{triplet}-objdump is not installed (binutils-{triplet})")
    data = package.extract("data.tar.gz", tmp_path)
    dump = subprocess.run([objdump, "-T", *map(str, data.rglob("*.so"))], capture_output=True,
                          text=True, check=True).stdout
    newest = max(set(re.findall(r"GLIBCXX_3\.4\.\d+", dump)), key=lambda v: int(v.rsplit(".", 1)[1]))
    assert f"libstdc++6 (>= {GCC_OF_GLIBCXX[newest]})" in depends


@packaged
@on_build_machine
def test_configuration_is_never_overwritten(package):
    names = [name for *_, name in package.listing("control.tar.gz")]
    shipped = {name[1:] for *_, name in package.listing("data.tar.gz")}
    if "./conffiles" in names:
        conffiles = subprocess.run(["tar", "-xzOf", "-", "./conffiles"], input=package.member("control.tar.gz"),
                                   capture_output=True, check=True).stdout.decode().split()
        assert set(conffiles) <= shipped
    # The user's configuration is written on the box; an upgrade never touches it.
    assert "/etc/enigma2/talvo.conf" not in shipped or "./conffiles" in names
    assert "/etc/enigma2/talvo.conf.sample" in shipped


@packaged
@on_build_machine
@pytest.mark.parametrize("env, says", [
    ({}, True),
    ({"D": "/tmp/image-root"}, False),
    ({"OPKG_OFFLINE_ROOT": "/tmp/image-root"}, False),
])
def test_postinst_says_a_restart_is_needed_and_restarts_nothing(package, tmp_path, env, says):
    package.extract("control.tar.gz", tmp_path / "control")
    assert os.access(tmp_path / "control" / "postinst", os.X_OK)
    # Whatever could restart the interface is a stand-in here that notes its use.
    stubs = tmp_path / "bin"
    stubs.mkdir()
    for tool in ("init", "telinit", "systemctl", "killall", "kill", "pkill", "wget", "curl", "reboot"):
        (stubs / tool).write_text(f"#!/bin/sh\necho {tool} >> {tmp_path}/used\n")
        (stubs / tool).chmod(0o755)
    done = subprocess.run(["sh", str(tmp_path / "control" / "postinst"), "configure"], capture_output=True,
                          text=True, timeout=30,
                          env={"PATH": f"{stubs}:/usr/bin:/bin", **env})
    assert done.returncode == 0 and done.stderr == ""
    assert not (tmp_path / "used").exists()
    assert ("restart the user interface" in done.stdout) is says
    assert says or done.stdout == ""


@on_build_machine
@pytest.mark.skipif(not any(p.name.endswith("_armv7ahf-neon.ipk") for p in PACKAGES),
                    reason="no 32-bit ARM package in build/packages (./dev package writes it)")
def test_the_32_bit_arm_modules_use_nothing_a_cortex_a9_lacks(tmp_path):
    (package,) = [Package(p) for p in PACKAGES if p.name.endswith("_armv7ahf-neon.ipk")]
    readelf = shutil.which("arm-linux-gnueabihf-readelf")
    if readelf is None:
        pytest.skip("arm-linux-gnueabihf-readelf is not installed (binutils-arm-linux-gnueabihf)")
    data = package.extract("data.tar.gz", tmp_path)
    for module in data.rglob("*.so"):
        attributes = subprocess.run([readelf, "-A", str(module)], capture_output=True, text=True,
                                    check=True).stdout
        tags = dict(re.findall(r"^\s*(Tag_\w+): (.*)$", attributes, re.M))
        # ARMv7-A, VFPv3 with NEON, floats in VFP registers; no integer divide, no VFPv4.
        assert (tags["Tag_CPU_arch"], tags["Tag_FP_arch"], tags["Tag_Advanced_SIMD_arch"],
                tags["Tag_ABI_VFP_args"]) == ("v7", "VFPv3", "NEONv1", "VFP registers"), module.name
        assert "Tag_DIV_use" not in tags or tags["Tag_DIV_use"].startswith("Not allowed"), module.name


def target_versions(arch):
    """The Pythons there are target roots for on the package's CPU: Debian 12's 3.11 and the
    newest, which the unstable suite has for every CPU but mipsel."""
    found = subprocess.run([str(ROOT / "cmake" / "target-root"), "--versions", CPUS[arch][0]],
                           capture_output=True, text=True, check=True).stdout.split()
    return sorted({found[0], found[-1]}, key=lambda v: tuple(map(int, v.split("."))))


def target_python(arch, version):
    debian_arch = CPUS[arch][0]
    found = subprocess.run([str(ROOT / "cmake" / "target-root"), "--find", "--python", debian_arch, version],
                           capture_output=True, text=True)
    python = Path(found.stdout.strip())
    if found.returncode != 0 or not python.is_file():
        pytest.skip(f"no {debian_arch} root with Python {version} (./dev package or ./dev test-targets makes it)")
    qemu = re.search(r"exec (qemu-\S+)", python.read_text())[1]
    if shutil.which(qemu) is None:
        pytest.skip(f"{qemu} is not installed (Debian package qemu-user)")
    return python


# The configuration is written as a box owner would: with the package's own command, under the
# box's interpreter; both modules then import with it.
IMPORT = """
import importlib, subprocess, sys
tree, host_sim, config = sys.argv[1], sys.argv[2], sys.argv[3]
written = subprocess.run([sys.executable, tree + "/usr/bin/talvo-config", "--config", config,
                          "--url", "http://127.0.0.1:9", "--user", "builder", "--token-stdin",
                          "--movie-base-url", "http://127.0.0.1:9", "--api-key-stdin"],
                         input="token-of-the-box\\n" + "0123456789abcdef" * 2 + "\\n",
                         capture_output=True, text=True)
assert written.returncode == 0, written.stderr
sys.path[:0] = [host_sim]
sys.path += [tree, tree + "/usr/lib/enigma2/python"]
from hostsim import Host
host = Host()
try:
    for name, cls in (("usr.lib.enigma2.python.TALVO.TALVO_build", "TalvoBuildScreenInfo"),
                      ("usr.lib.enigma2.python.Components.Converter.TalvoDescr", "TalvoDescr")):
        module = importlib.import_module(name)
        print(module.__file__[len(tree):], getattr(module, cls).__name__)
finally:
    host.close()
"""


def import_cases():
    for path in PACKAGES:
        arch = Package(path).arch
        for version in target_versions(arch):
            for cpu in QEMU_CPUS.get(arch, [None]):
                yield pytest.param(path, version, cpu, id="-".join(filter(None, [arch, version, cpu])))


@packaged
@on_build_machine
@pytest.mark.parametrize("path, version, cpu", list(import_cases()))
def test_modules_import_on_the_packages_cpu(path, version, cpu, tmp_path):
    package = Package(path)
    python = target_python(package.arch, version)
    tree = package.extract("data.tar.gz", tmp_path / "root")
    env = {k: v for k, v in os.environ.items() if not k.startswith("TALVO_") and k != "QEMU_CPU"}
    if cpu:
        env["QEMU_CPU"] = cpu
    config = tmp_path / "talvo.conf"
    done = subprocess.run([str(python), "-c", IMPORT, str(tree), str(SIM_HOST), str(config)],
                          capture_output=True, text=True, timeout=300, cwd=tmp_path,
                          env={**env, "TALVO_CONFIG": str(config)})
    assert done.returncode == 0, done.stderr
    lines = done.stdout.split("\n")
    assert re.fullmatch(rf"/{PYROOT}/TALVO/TALVO_build\S*\.so TalvoBuildScreenInfo", lines[0])
    assert re.fullmatch(rf"/{PYROOT}/Components/Converter/TalvoDescr\S*\.so TalvoDescr", lines[1])
    assert config.stat().st_mode & 0o777 == 0o600
