"""The console-log reading of the build monitor written the plain way: the whole log decoded
to text, then the interpreter's `re` once for the start lines and up to three times per
machine, with the machine name put into each pattern as it stands.

This is what the monitor's one-pass scan has to agree with, row for row. Tests and the
benchmark use it; the monitor does not.
"""

import os
import re

START = r"Compilazione per MACHINE=([\w\d_-]+)"
ORANGE, GREEN, WHITE = "\\c00FFA500", "\\c004FC424", "\\c00FFFFFF"


def decode(data, charset):
    """The log's text as the HTTP client's `text` makes it: replacement characters for what
    does not decode."""
    return data.decode(charset or "utf-8", errors="replace")


def find(console, machine):
    """(long form groups, short form group, finishing time) of the first line of each kind
    for `machine`, each None when the log has no such line."""
    long_form = re.search("Tempo totale per MACHINE=" + machine + r": (\d+) ore e (\d+) minuti", console)
    short_form = re.search("Tempo totale per MACHINE=" + machine + r": (\d+) minuti", console)
    end = re.search("MACHINE=" + machine + r" terminata il (\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})", console)
    return (long_form.groups() if long_form else None, short_form.group(1) if short_form else None,
            end.group(1) if end else None)


def scan(console):
    """The start names in log order, and what `find` gives for each distinct one."""
    machines = re.findall(START, console)
    return machines, {m: find(console, m) for m in dict.fromkeys(machines)}


def rows(console, number, image_dir, default_image):
    """The list entries of a console log answered with status 200, with the translation
    function returning its argument."""
    machines = re.findall(START, console)
    if not machines:
        return [(default_image, "No receiver in compilation.")]
    out = []
    for machine in machines:
        image = os.path.join(image_dir, machine.lower() + ".png")
        if not os.path.exists(image):
            image = default_image
        status, time_str, date_time = ORANGE + "IN COMPILATION", "", ""
        m = re.search("Tempo totale per MACHINE=" + machine + r": (\d+) ore e (\d+) minuti", console)
        if m:
            hours, minutes = m.groups()
            time_str, status = f"{hours}h {minutes}m", GREEN + "COMPILED"
        else:
            m = re.search("Tempo totale per MACHINE=" + machine + r": (\d+) minuti", console)
            if m:
                time_str, status = m.group(1) + "m", GREEN + "COMPILED"
        m = re.search("MACHINE=" + machine + r" terminata il (\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})", console)
        if m:
            date_time = m.group(1)
        text = f"{machine.upper()} #{number} - {status}"
        if time_str:
            text += f"{WHITE} - Total time: {time_str} - {date_time}"
        out.append((image, text))
    return out
