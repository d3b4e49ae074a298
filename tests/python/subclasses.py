"""Plain subclasses of builtins for the tests: a str subclass, which text arguments must accept,
and a TypeError subclass, which the argument-name prefix of conversion errors must leave alone
(only the exact TypeError gets it)."""


class Text(str):
    pass


class NarrowTypeError(TypeError):
    pass
