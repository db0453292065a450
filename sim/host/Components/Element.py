"""Elements of the source -> converter -> renderer chains that skins build.

Sources, converters and renderers belong to the GUI thread, as widgets do: the host calls them
without locks. Any use of an element's attributes from another thread is recorded as a fault."""

import threading

from hostcore import runtime as _rt

_get_ident = threading.get_ident
_getattribute = object.__getattribute__

CHANGED_DEFAULT = 0    # initial "pull" state
CHANGED_ALL = 1        # really everything changed
CHANGED_CLEAR = 2      # we're expecting a real update soon: don't bother polling now, but clear data
CHANGED_SPECIFIC = 3   # second tuple item says what
CHANGED_POLL = 4       # a timer expired


def cached(f):
    """Getter wrapper: while this element propagates a change, the first value computed is reused
    by every later read; outside a propagation every read computes afresh."""
    name = f.__name__

    def wrapper(self):
        cache = self.cache
        if cache is None:
            return f(self)
        if name not in cache:
            cache[name] = (True, f(self))
        return cache[name][1]

    return wrapper


class CList(list):
    """A list that forwards a method call to each of its members."""

    def __getattr__(self, attr):
        def call_all(*args, **kwargs):
            for member in list(self):
                getattr(member, attr)(*args, **kwargs)
        return call_all


class Element:
    CHANGED_DEFAULT = CHANGED_DEFAULT
    CHANGED_ALL = CHANGED_ALL
    CHANGED_CLEAR = CHANGED_CLEAR
    CHANGED_SPECIFIC = CHANGED_SPECIFIC
    CHANGED_POLL = CHANGED_POLL

    def __getattribute__(self, name):
        h = _rt.current
        if h is not None and _get_ident() != h.gui_ident:
            _rt.gui_only(f"{type(self).__name__}.{name}")
        return _getattribute(self, name)

    def __setattr__(self, name, value):
        h = _rt.current
        if h is not None and _get_ident() != h.gui_ident:
            _rt.gui_only(f"{type(self).__name__}.{name} = ...")
        object.__setattr__(self, name, value)

    def __init__(self):
        self.downstream_elements = CList()
        self.master = None
        self.sources = []
        self.source = None
        self.cache = None
        self.onChanged = []
        self.suspended = True

    def connectDownstream(self, downstream):
        self.downstream_elements.append(downstream)
        if self.master is None:
            self.master = downstream

    def connectUpstream(self, upstream):
        assert self.source is None, "element is already connected upstream"
        self.source = upstream
        self.sources = [upstream]
        self.changed((CHANGED_DEFAULT,))

    def connect(self, upstream):
        self.connectUpstream(upstream)
        upstream.connectDownstream(self)

    def disconnectAll(self):
        # An element that others still read from must stay attached to its own source.
        assert len(self.downstream_elements) == 0, "there are still downstream elements left"
        if self.source is not None:
            self.source.disconnectDownstream(self)
            self.source = None
            self.sources = []

    def disconnectDownstream(self, downstream):
        self.downstream_elements.remove(downstream)
        if self.master is downstream:
            self.master = None
        if len(self.downstream_elements) == 0:
            self.disconnectAll()

    def changed(self, *args, **kwargs):
        self.cache = {}
        self.downstream_elements.changed(*args, **kwargs)
        self.cache = None
        for fn in list(self.onChanged):
            fn()

    def execBegin(self):
        pass

    def execEnd(self):
        pass

    def onShow(self):
        self.suspended = False

    def onHide(self):
        self.suspended = True

    def destroy(self):
        pass
