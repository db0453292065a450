"""The console-log reading of the build monitor written the plain way: the whole log decoded
to text, then the interpreter's `re` once for the start lines and up to three times per
machine, with the machine name put into each pattern as it stands.

A name is at most NAME_LIMIT characters: a longer one is cut there, and a time line names it
when its own name, cut the same way, is the same; a number of more digits makes no time line.

This is what the monitor's one-pass scan has to agree with, row for row. Tests and the
benchmark use it; the monitor does not.
"""

import os
import re

START = r"Compilazione per MACHINE=([\w\d_-]+)"
NAME_LIMIT = 256
NUMBER = r"(\d{1,%d})" % NAME_LIMIT
ORANGE, GREEN, WHITE = "\\c00FFA500", "\\c004FC424", "\\c00FFFFFF"


def decode(data, charset):
    """The log's text as the HTTP client's `text` makes it: replacement characters for what
    does not decode."""
    return data.decode(charset or "utf-8", errors="replace")


def start_names(console):
    return [m[:NAME_LIMIT] for m in re.findall(START, console)]


def _named(machine):
    """A pattern for the name of a time line that names `machine`."""
    return machine + (r"[\w\d_-]*" if len(machine) == NAME_LIMIT else "")


def _long_form(console, machine):
    return re.search("Tempo totale per MACHINE=" + _named(machine) + f": {NUMBER} ore e {NUMBER} minuti", console)


def _short_form(console, machine):
    return re.search("Tempo totale per MACHINE=" + _named(machine) + f": {NUMBER} minuti", console)


def _end(console, machine):
    return re.search("MACHINE=" + _named(machine) + r" terminata il (\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})", console)


def find(console, machine):
    """(long form groups, short form group, finishing time) of the first line of each kind
    for `machine`, each None when the log has no such line."""
    long_form, short_form, end = _long_form(console, machine), _short_form(console, machine), _end(console, machine)
    return (long_form.groups() if long_form else None, short_form.group(1) if short_form else None,
            end.group(1) if end else None)


def scan(console):
    """The start names in log order, and what `find` gives for each distinct one."""
    machines = start_names(console)
    return machines, {m: find(console, m) for m in dict.fromkeys(machines)}


def rows(console, number, image_dir, default_image):
    """The list entries of a console log answered with status 200, with the translation
    function returning its argument."""
    machines = start_names(console)
    if not machines:
        return [(default_image, "No receiver in compilation.")]
    out = []
    for machine in machines:
        image = os.path.join(image_dir, machine.lower() + ".png")
        if not os.path.exists(image):
            image = default_image
        status, time_str, date_time = ORANGE + "IN COMPILATION", "", ""
        m = _long_form(console, machine)
        if m:
            hours, minutes = m.groups()
            time_str, status = f"{hours}h {minutes}m", GREEN + "COMPILED"
        else:
            m = _short_form(console, machine)
            if m:
                time_str, status = m.group(1) + "m", GREEN + "COMPILED"
        m = _end(console, machine)
        if m:
            date_time = m.group(1)
        text = f"{machine.upper()} #{number} - {status}"
        if time_str:
            text += f"{WHITE} - Total time: {time_str} - {date_time}"
        out.append((image, text))
    return out
