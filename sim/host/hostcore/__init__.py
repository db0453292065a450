"""The stand-in host's core, beneath `enigma` and `Components`: the process-wide state they report
to (runtime), the main loop and its clock, the record of calls and faults, the keymap, the list
painter and the picture check. It imports nothing above it, so that `enigma` and the stand-in's
screens can use it while `hostsim`, which drives them, imports them in turn."""
