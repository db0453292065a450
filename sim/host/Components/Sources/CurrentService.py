"""The session's current-service source. A test sets `serviceref` (an eServiceReference or None)
and `service` (an iPlayableServicePtr, None, or in this host's flavour any object such as a
manually set eServiceReference), then sends an event downstream; `zap` does both as the
navigation core of the host's fork (Host(fork=...)) does when the user changes the service."""

from enigma import iPlayableService, iPlayableServicePtr, iServiceInformation

from hostcore import runtime as _rt
from Components.Sources.Source import Source

# Service events the box's source forwards to its converters (among others); the navigation
# core's other events (evSeekableStatusChanged, for one) never reach them.
FORWARDED = frozenset({
    iPlayableService.evStart, iPlayableService.evEnd, iPlayableService.evUpdatedInfo,
    iPlayableService.evUpdatedEventInfo, iPlayableService.evNewProgramInfo, iPlayableService.evVideoSizeChanged,
})

# What a zap delivers, in order: the old service ends (while it is still the current one),
# the new one starts, and its information and event information arrive.
ZAP_EVENTS = (iPlayableService.evStart, iPlayableService.evUpdatedInfo, iPlayableService.evUpdatedEventInfo)


class CurrentService(Source):
    def __init__(self, navcore=None):
        Source.__init__(self)
        self.navcore = navcore
        self.serviceref = None
        self.service = None

    def serviceEvent(self, event):
        """What the navigation core calls for a service event; an exception from the chain
        comes back out through the box's native event dispatch, which treats it as fatal."""
        try:
            self.changed((self.CHANGED_SPECIFIC, event))
        except BaseException:
            _rt.fatal(f"service event {event} of {self!r}")

    def event(self, event):
        """A service event of the navigation core: forwarded when it is one of the source's."""
        if event in FORWARDED:
            self.serviceEvent(event)

    def zap(self, ref, service=None):
        """Change to another service with the events and in the order a zap of the host's fork
        sends downstream. The new service reports `ref` as the reference it plays (when it
        reports none of its own).

        - PLi: evEnd of the old service (when one was playing), then evStart, evUpdatedInfo and
          evUpdatedEventInfo of the new one.
        - ViX: the same, with a second evStart right after the service has started: the
          navigation forces one at once, as the stream's own comes only when it is ready.
        - ATV-line: before the old service stops, to a stream a start with the old reference
          and service, then a start with the new reference while the old service still plays;
          then evEnd of the old service, and the new one's own events."""
        _plays(service, ref)
        fork = _rt.fork()
        old_ref = self.serviceref
        if fork == _rt.ATV:
            if "%3a//" in ref.toString():
                self.serviceEvent(iPlayableService.evStart)
            self.serviceref = ref
            self.serviceEvent(iPlayableService.evStart)
            if old_ref is not None:
                self.event(iPlayableService.evEnd)
            self.service = service
        else:
            if old_ref is not None:
                self.event(iPlayableService.evEnd)
            self.serviceref = ref
            self.service = service
            if fork == _rt.VIX:
                self.serviceEvent(iPlayableService.evStart)
        for event in ZAP_EVENTS:
            self.event(event)

    def newService(self, ref, service=None):
        """Set the service by hand, as some screens do: only evStart follows."""
        self.serviceref = ref
        self.service = service
        self.serviceEvent(iPlayableService.evStart)

    def destroy(self):
        pass


def _plays(service, ref):
    """Let the information of a playing service report the reference it plays, as a service
    that the navigation core has started does."""
    if isinstance(service, iPlayableServicePtr):
        info = service._info
        if isinstance(info, iServiceInformation) and info._ref is None:
            info._ref = ref.toString()
