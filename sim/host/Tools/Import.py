def my_import(name):
    """The module `name` itself, not its top-level package as __import__ returns."""
    module = __import__(name)
    for part in name.split(".")[1:]:
        module = getattr(module, part)
    return module
