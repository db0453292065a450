SUMMARY = "TALVO build monitor and event-description converter for enigma2"
DESCRIPTION = "The build monitor opens from the plugin menu (TALVO build monitor) and shows which \
receiver models the image build server is compiling; the converter TalvoDescr gives skins a film's \
description from The Movie Database for the playing stream or file."
SECTION = "extra"
# The sources carry no licence of their own yet: state yours here before shipping the package.
LICENSE = "CLOSED"

# Where this image's build takes the sources from, set in local.conf or a .bbappend, for
# example TALVO_GIT = "git.example.lan/talvo.git;protocol=https" (or build a checkout with
# externalsrc, see the README).
TALVO_GIT ??= "set-TALVO_GIT-to-the-repository"
TALVO_BRANCH ??= "main"
SRC_URI = "git://${TALVO_GIT};branch=${TALVO_BRANCH}"
SRCREV ?= "${AUTOREV}"
PV = "1.0.0+git${SRCPV}"
S = "${WORKDIR}/git"

# The image's own compiler and Python: the modules are built against the target's Python
# headers only (nothing of the target is run), on the stable ABI of Python 3.11, so the same
# files (TALVO_build.abi3.so, TalvoDescr.abi3.so) serve the image's interpreter and any later one.
inherit cmake python3native python3targetconfig
DEPENDS = "python3"

# The receiver's tree is laid out from / (usr/lib/enigma2/python/..., etc/enigma2/...).
# Warnings stay warnings here; the tests' stage and test modules are not needed in an image build.
EXTRA_OECMAKE = "-DCMAKE_INSTALL_PREFIX=/ -DTALVO_VERSION=${PV} -DTALVO_STAGE_ON_BUILD=OFF -DTALVO_TEST_MODULES=OFF"

# The C library and the C++ runtime are added from the modules' NEEDED entries. No version
# bound on the interpreter: the image's own Python is the one the modules were built with.
RDEPENDS:${PN} = "enigma2 python3-core python3-requests python3-json"

# enigma2's own folders, whatever the image's libdir.
FILES:${PN} = "/usr/lib/enigma2/python/TALVO/TALVO_build*.so \
               /usr/lib/enigma2/python/TALVO/boxes/*.png \
               /usr/lib/enigma2/python/Components/Converter/TalvoDescr*.so \
               /usr/lib/enigma2/python/Plugins/Extensions/TalvoBuild/*.py \
               /usr/lib/enigma2/python/talvoconf/*.py \
               /usr/bin/talvo-config \
               /etc/enigma2/talvo.conf.sample"
FILES:${PN}-dbg += "/usr/lib/enigma2/python/TALVO/.debug \
                    /usr/lib/enigma2/python/Components/Converter/.debug"
# Only the sample is shipped: the configuration itself holds the user's secrets and is written
# on the box, so no package upgrade ever touches it (no CONFFILES).

pkg_postinst:${PN}() {
# Installed into an image being put together: nothing runs there.
if [ -n "$D" ] || [ -n "$OPKG_OFFLINE_ROOT" ]; then
	exit 0
fi
# The interface may be recording: it is never restarted from here.
echo "TALVO build monitor installed: restart the user interface (GUI restart) to load it."
if [ ! -e /etc/enigma2/talvo.conf ]; then
	echo "Then set it up with the remote control: Menu > Plugins > TALVO setup (green saves, yellow"
	echo "checks both servers). Or in this command line: talvo-config (talvo-config --check tests the file)."
fi
exit 0
}

pkg_postrm:${PN}() {
if [ -n "$D" ] || [ -n "$OPKG_OFFLINE_ROOT" ]; then
	exit 0
fi
if [ "$1" = remove ] || [ "$1" = purge ]; then
	rm -rf /usr/lib/enigma2/python/Plugins/Extensions/TalvoBuild/__pycache__
	rmdir /usr/lib/enigma2/python/Plugins/Extensions/TalvoBuild 2>/dev/null
	rm -rf /usr/lib/enigma2/python/talvoconf/__pycache__
	rmdir /usr/lib/enigma2/python/talvoconf 2>/dev/null
fi
exit 0
}
