"""The session's current-service source. A test sets `serviceref` (an eServiceReference or None)
and `service` (an iPlayableServicePtr, None, or in this host's flavour any object such as a
manually set eServiceReference), then sends an event downstream; `zap` does both as the
navigation core does when the user changes the service."""

from enigma import iPlayableService

from hostsim import runtime as _rt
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
        """Change to another service with the events a zap sends downstream: evEnd of the old
        one (when one was playing), then evStart, evUpdatedInfo and evUpdatedEventInfo."""
        if self.serviceref is not None:
            self.event(iPlayableService.evEnd)
        self.serviceref = ref
        self.service = service
        for event in ZAP_EVENTS:
            self.event(event)

    def newService(self, ref, service=None):
        """Set the service by hand, as some screens do: only evStart follows."""
        self.serviceref = ref
        self.service = service
        self.serviceEvent(iPlayableService.evStart)

    def destroy(self):
        pass
