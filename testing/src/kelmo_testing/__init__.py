"""Test support for kelmo and kelmo-server: `boardmodel` is a model of the rules written apart
from the C++ core, an oracle the suites hold the module and the servers to."""
