"""The part of the info bar that shows the host's notification queue."""

from Tools import Notifications


class InfoBarNotifications:
    """Opens the first queued notification whenever the info bar comes in front, and at once
    when one is queued while it is in front; one at a time, each after the last one closed."""

    def __init__(self):
        self.onExecBegin.append(self.checkNotifications)
        Notifications.notificationAdded.append(self.checkNotificationsIfExecing)
        self.onClose.append(self.__removeNotification)

    def __removeNotification(self):
        Notifications.notificationAdded.remove(self.checkNotificationsIfExecing)

    def checkNotificationsIfExecing(self):
        if self.execing:
            self.checkNotifications()

    def checkNotifications(self):
        queue = Notifications.notifications
        if not queue:
            return
        n = queue.pop(0)
        if n[0] is not None:
            dlg = self.session.openWithCallback(n[0], n[1], *n[2], **n[3])
        else:
            dlg = self.session.open(n[1], *n[2], **n[3])
        d = (n[4], dlg)
        Notifications.current_notifications.append(d)
        dlg.onClose.append(lambda: Notifications.current_notifications.remove(d))
