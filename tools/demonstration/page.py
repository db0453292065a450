"""The screen as a web page on 127.0.0.1. The page's server never touches the stand-in host:
the demonstration publishes the screen's state to it, and takes the keys pressed on the page
from it, on the host's GUI thread."""

import queue
import time

from . import DemoError


_layouts = {}


def layout_of(dialog):
    """The page's layout of a screen: its skin at the stand-in desktop's size, made once a class."""
    cls = type(dialog)
    if cls not in _layouts:
        import enigma
        from preview import render
        size = enigma.getDesktop(0).size()
        _layouts[cls] = render.layout(cls.skin, (size.width(), size.height()))
    return _layouts[cls]


class Page:
    def __init__(self, layout, port, any_port_if_taken=False):
        from preview.server import Board, PreviewServer
        self.board = Board(layout)
        try:
            try:
                self.server = PreviewServer(self.board, port).start()
            except OSError:
                if not any_port_if_taken:
                    raise
                # the usual port is taken (another demonstration?): any free one will do
                self.server = PreviewServer(self.board, 0).start()
        except OSError as exc:
            raise DemoError(f"the preview cannot listen on 127.0.0.1:{port}: {exc.strerror}") from None
        self.url = self.server.url
        self._version = 0
        self._published = None

    def publish(self, state):
        """Shows `state` on the page, if it differs from what the page has; each new one gets
        the next version number, by which the page sees that there is something new."""
        if state != self._published:
            self._published = state
            self._version += 1
            self.board.publish(dict(state, version=self._version))

    def keys(self):
        """The actions pressed on the page since the last call, in order."""
        while True:
            try:
                yield self.board.keys.get_nowait()
            except queue.Empty:
                return

    def stop(self, show=None):
        """Stops the page's server; with `show` (which publishes the state), only once a page
        that polls has had the time to see the last state."""
        if show is not None:
            end = time.monotonic() + 0.6
            while time.monotonic() < end:
                show()
                time.sleep(0.05)
        self.server.stop()


class Picture:
    """The page's picture (--png), taken with the browser once the demonstration is ready for it.
    `step(demo)`, called from the demonstration's loop, starts it the first time and tells
    whether it is written; the demonstration is then closed."""

    def __init__(self, png, chromium):
        self.png, self.chromium = png, chromium
        self._shot = None

    def step(self, demo):
        if self._shot is None:
            from preview.chromium import Screenshot
            demo.out.line(f"  taking the picture of {demo.page.url} with {self.chromium}")
            try:
                self._shot = Screenshot(self.chromium, demo.page.url, self.png)
            except OSError as exc:
                raise DemoError(f"--png: cannot write {self.png}: {exc.strerror}") from None
            return False
        if not self._shot.done():
            return False
        ok, message = self._shot.result()
        if not ok:
            raise DemoError(message)
        demo.out.line(f"  picture written: {self.png} ({message})")
        demo.close("the picture is taken")
        return True
