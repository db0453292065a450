"""Headless Chromium for the preview: a screenshot or the rendered DOM of a page."""

import os
import shutil
import subprocess
import tempfile


def _command(chromium, profile, size):
    w, h = size
    return [chromium, "--headless", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
            "--no-first-run", "--no-default-browser-check", "--disable-extensions",
            "--hide-scrollbars", "--mute-audio", f"--user-data-dir={profile}",
            f"--window-size={w},{h}", "--force-device-scale-factor=1"]


def _environment():
    """The browser gets the environment without preloaded libraries: a sanitizer runtime
    preloaded for our own modules (./dev sanitize) would otherwise be forced into it too."""
    env = dict(os.environ)
    env.pop("LD_PRELOAD", None)
    return env


class Screenshot:
    """Runs in the background so that the caller's loop keeps serving the page meanwhile."""

    def __init__(self, chromium, url, path, size=(1920, 1080), budget_ms=2500, timeout=60):
        self.path = os.path.abspath(path)
        os.makedirs(os.path.dirname(self.path), exist_ok=True)
        if os.path.exists(self.path):
            os.remove(self.path)
        self._profile = tempfile.mkdtemp(prefix="talvo-chromium-")
        self._timeout = timeout
        import time
        self._started = time.monotonic()
        cmd = _command(chromium, self._profile, size) + [
            f"--virtual-time-budget={budget_ms}", f"--screenshot={self.path}", url]
        self._proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                                      env=_environment())

    def done(self):
        import time
        if self._proc.poll() is None and time.monotonic() - self._started > self._timeout:
            self._proc.kill()
        return self._proc.poll() is not None

    def result(self):
        _, err = self._proc.communicate()
        shutil.rmtree(self._profile, ignore_errors=True)
        if self._proc.returncode == 0 and os.path.isfile(self.path) and os.path.getsize(self.path) > 0:
            return True, f"{os.path.getsize(self.path)} bytes"
        tail = "; ".join(line for line in (err or "").strip().splitlines()[-3:])
        return False, f"chromium wrote no picture (exit {self._proc.returncode}): {tail}"


def dump_dom(chromium, url, size=(1920, 1080), budget_ms=1500, timeout=60):
    """The page's DOM as serialised after its scripts have run."""
    profile = tempfile.mkdtemp(prefix="talvo-chromium-")
    try:
        cmd = _command(chromium, profile, size) + [f"--virtual-time-budget={budget_ms}", "--dump-dom", url]
        done = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout, env=_environment())
        if done.returncode != 0:
            raise RuntimeError(f"chromium failed (exit {done.returncode}): {done.stderr.strip()[-500:]}")
        return done.stdout
    finally:
        shutil.rmtree(profile, ignore_errors=True)
