from enigma import eSlider

from hostcore import runtime as _rt
from Components.GUIComponent import GUIComponent


class ProgressBar(GUIComponent):
    GUI_WIDGET = eSlider

    def __init__(self):
        GUIComponent.__init__(self)
        self._value = 0
        self._range = (0, 100)

    def setValue(self, value):
        _rt.report_widget(self, "setValue", (value,))
        try:
            self._value = int(value)
        except (TypeError, ValueError, OverflowError):
            name, _ = _rt.widget_target(self)
            _rt.fault(f"{name}.setValue got {value!r}, which is no int: some boxes store 0, others raise")
            self._value = 0
        if self.instance is not None:
            self.instance.setValue(self._value)

    def getValue(self):
        return self._value

    value = property(getValue, setValue)

    def setRange(self, range):
        # Before the widget exists the range is dropped: the widget starts at (0, 100).
        if self.instance is None:
            return
        self._range = tuple(range)
        self.instance.setRange(*self._range)

    def getRange(self):
        return self._range

    range = property(getRange, setRange)

    def postWidgetCreate(self, instance):
        instance.setRange(*self._range)
        instance.setValue(self._value)
