# Placeholder of the menu entry, so that the receiver tree is complete on this branch.


def Plugins(**kwargs):
    return []
