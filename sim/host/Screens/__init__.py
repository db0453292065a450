# Components from other folders on sys.path (the staged converter module, for one) join this package.
import pkgutil

__path__ = pkgutil.extend_path(__path__, __name__)
