from enigma import eActionMap

from hostcore import runtime as _rt
from hostcore.keymap import has_binding


class ActionMap:
    """Calls actions[name]() for the keys the keymap maps to `name` in one of `contexts`,
    while the screen holding this map executes."""

    def __init__(self, contexts=None, actions=None, prio=0):
        self.contexts = contexts or []
        self.actions = actions or {}
        self.prio = prio
        self.p = eActionMap.getInstance()
        self.bound = False
        self.exec_active = False
        self.enabled = True
        for action in self.actions:
            if not any(has_binding(ctx, action) for ctx in self.contexts):
                _rt.warn(f"ActionMap: no key is bound to action {action!r} in contexts {self.contexts!r}")

    def setEnabled(self, enabled):
        self.enabled = enabled
        self.checkBind()

    def doBind(self):
        if not self.bound:
            for ctx in self.contexts:
                self.p.bindAction(ctx, self.prio, self.action)
            self.bound = True

    def doUnbind(self):
        if self.bound:
            for ctx in self.contexts:
                self.p.unbindAction(ctx, self.action)
            self.bound = False

    def checkBind(self):
        if self.exec_active and self.enabled:
            self.doBind()
        else:
            self.doUnbind()

    def execBegin(self):
        self.exec_active = True
        self.checkBind()

    def execEnd(self):
        self.exec_active = False
        self.checkBind()

    def action(self, context, action):
        if action in self.actions:
            result = self.actions[action]()
            return 1 if result is None else result
        return 0

    def destroy(self):
        pass


class NumberActionMap(ActionMap):
    def action(self, context, action):
        if action in "0123456789" and len(action) == 1 and action in self.actions:
            result = self.actions[action](int(action))
            return 1 if result is None else result
        return ActionMap.action(self, context, action)


class HelpableActionMap(ActionMap):
    def __init__(self, parent, contexts, actions=None, prio=0, description=None):
        plain = {}
        for name, value in (actions or {}).items():
            plain[name] = value[0] if isinstance(value, (tuple, list)) else value
        ActionMap.__init__(self, contexts if isinstance(contexts, list) else [contexts], plain, prio)
