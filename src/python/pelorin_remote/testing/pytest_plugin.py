"""The pytest plugin of pelorin_remote (the fixture pelorin_gateway) under
its name in the package, for -p pelorin_remote.testing.pytest_plugin or
pytest_plugins = ["pelorin_remote.testing.pytest_plugin"] in a conftest.py.
Importing it imports the package; the entry point that pytest loads by
itself names pelorin_remote_pytest, the plugin's home, which does not.
"""

from pelorin_remote_pytest import MARKER, pelorin_gateway, pytest_configure

__all__ = ["MARKER", "pelorin_gateway", "pytest_configure"]
