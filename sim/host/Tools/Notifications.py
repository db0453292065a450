"""The host's notification queue: screens queued by any code, opened one at a time by the info
bar while it is the screen in front (Screens/InfoBarGenerics.py, InfoBarNotifications).

PLi guards the queue with a lock; ViX and ATV-line have none, and only they have
AddPopupWithCallback."""

import threading

from hostcore import runtime as _rt

notifications = []          # (callback, screen class, args, kwargs, id), oldest first
notificationAdded = []      # called after each addition
current_notifications = []  # (id, dialog) of the ones on screen
lock = threading.Lock()


def _queue(fnc, screen, id, *args, **kwargs):
    if screen.__name__ == "MessageBox":
        kwargs["simple"] = True
    if _rt.fork() == _rt.PLI:
        with lock:
            notifications.append((fnc, screen, args, kwargs, id))
    else:
        notifications.append((fnc, screen, args, kwargs, id))
    for x in list(notificationAdded):
        x()


def AddNotification(screen, *args, **kwargs):
    AddNotificationWithCallback(None, screen, *args, **kwargs)


def AddNotificationWithCallback(fnc, screen, *args, **kwargs):
    _queue(fnc, screen, None, *args, **kwargs)


def AddNotificationWithID(id, screen, *args, **kwargs):
    _queue(None, screen, id, *args, **kwargs)


def RemovePopup(id):
    """Drops the queued notifications with `id` and closes the one on screen."""
    for x in list(notifications):
        if x[4] and x[4] == id:
            notifications.remove(x)
    for x in list(current_notifications):
        if x[0] == id:
            x[1].close()


def AddPopup(text, type, timeout, id=None):
    if id is not None:
        RemovePopup(id)
    from Screens.MessageBox import MessageBox
    AddNotificationWithID(id, MessageBox, text=text, type=type, timeout=timeout, close_on_any_key=True)


def _add_popup_with_callback(fnc, text, type, timeout, id=None):
    if id is not None:
        RemovePopup(id)
    from Screens.MessageBox import MessageBox
    _queue(fnc, MessageBox, id, text=text, type=type, timeout=timeout, close_on_any_key=False)


def __getattr__(name):
    if name == "AddPopupWithCallback" and _rt.fork() != _rt.PLI:
        return _add_popup_with_callback
    raise AttributeError(f"module 'Tools.Notifications' has no attribute {name!r}")


def reset():
    """A new host starts with an empty queue."""
    notifications.clear()
    current_notifications.clear()
    notificationAdded.clear()


_rt.on_fork(lambda fork: reset())
