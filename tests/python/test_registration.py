"""The module object and its three classes as Python sees them."""

import importlib
import importlib.util
import inspect
import sys
import weakref

import pytest

import kelmo

CLASSES = [kelmo.Player, kelmo.CardType, kelmo.Board]
CLASS_NAMES = ["Player", "CardType", "Board"]

TPFLAGS_BASETYPE = 1 << 10
TPFLAGS_IMMUTABLETYPE = 1 << 8
TPFLAGS_HAVE_GC = 1 << 14
TPFLAGS_DISALLOW_INSTANTIATION = 1 << 7

# What the import machinery puts on every extension module.
IMPORT_ATTRIBUTES = {"__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__"}


def test_module_doc_is_empty_string():
    assert kelmo.__doc__ == ""


def test_all_lists_the_classes_in_order():
    assert type(kelmo.__all__) is list
    assert kelmo.__all__ == CLASS_NAMES
    assert [getattr(kelmo, name) for name in kelmo.__all__] == CLASSES


def test_module_holds_nothing_else():
    assert set(vars(kelmo)) - IMPORT_ATTRIBUTES == {"__all__", *CLASS_NAMES}


@pytest.mark.parametrize("cls, name", list(zip(CLASSES, CLASS_NAMES)), ids=CLASS_NAMES)
def test_class_names(cls, name):
    assert cls.__name__ == name
    assert cls.__qualname__ == name
    assert cls.__module__ == "builtins"
    assert repr(cls) == f"<class 'builtins.{name}'>"
    assert cls.__bases__ == (object,)
    assert type(cls) is type


@pytest.mark.parametrize("cls", CLASSES, ids=CLASS_NAMES)
def test_class_flags_and_layout(cls):
    flags = cls.__flags__
    assert not flags & TPFLAGS_BASETYPE
    assert not flags & TPFLAGS_IMMUTABLETYPE
    assert not flags & TPFLAGS_HAVE_GC
    assert bool(flags & TPFLAGS_DISALLOW_INSTANTIATION) == (cls is not kelmo.Board)
    assert cls.__dictoffset__ == 0
    assert cls.__weakrefoffset__ == 0
    assert "__dict__" not in vars(cls)
    assert "__weakref__" not in vars(cls)


def test_board_doc_and_signature():
    assert kelmo.Board.__doc__ == ""
    assert kelmo.Board.__text_signature__ == "()"
    assert str(inspect.signature(kelmo.Board)) == "()"


@pytest.mark.parametrize(
    "name, signature",
    [
        ("play", "($self, move_str, player, _room_id)"),
        ("get_legal_moves", "($self, player)"),
        ("play_bot", "($self, player, depth)"),
    ],
)
def test_method_docs_and_signatures(board, name, signature):
    method = getattr(kelmo.Board, name)
    assert method.__text_signature__ == signature
    # The docstring holds the signature and nothing after it.
    assert method.__doc__ is None
    params = signature[1:-1].split(", ")[1:]
    assert list(inspect.signature(getattr(board, name)).parameters) == params
    kinds = {p.kind for p in inspect.signature(getattr(board, name)).parameters.values()}
    assert kinds == {inspect.Parameter.POSITIONAL_OR_KEYWORD}


def test_class_attributes_in_table_order():
    def own(cls):
        return [k for k in vars(cls) if not k.startswith("_")]

    assert own(kelmo.Board) == ["play", "get_legal_moves", "play_bot"]
    assert own(kelmo.Player) == ["A", "B"]
    assert own(kelmo.CardType) == ["Normal", "Figure"]


def test_board_slots():
    assert "__str__" in vars(kelmo.Board)
    assert "__repr__" not in vars(kelmo.Board)
    assert "__init__" not in vars(kelmo.Board)
    for cls in (kelmo.Player, kelmo.CardType):
        assert {"__repr__", "__int__", "__eq__", "__ne__", "__lt__"} <= set(vars(cls))
        assert "__index__" not in vars(cls)
        assert "__bool__" not in vars(cls)
        assert "__float__" not in vars(cls)


@pytest.mark.parametrize("cls", [kelmo.Player, kelmo.CardType])
def test_value_classes_have_no_doc(cls):
    assert cls.__doc__ is None


@pytest.mark.parametrize("cls", CLASSES, ids=CLASS_NAMES)
def test_classes_cannot_be_subclassed(cls):
    with pytest.raises(TypeError):
        type("Derived", (cls,), {})


@pytest.mark.parametrize("cls", [kelmo.Player, kelmo.CardType])
def test_value_classes_cannot_be_instantiated(cls):
    with pytest.raises(TypeError):
        cls()
    with pytest.raises(TypeError):
        cls(0)


def test_board_repr_is_the_default_one(board):
    assert repr(board) == object.__repr__(board)
    assert repr(board).startswith("<builtins.Board object at 0x")


def test_each_board_is_new():
    first, second = kelmo.Board(), kelmo.Board(*(), **{})
    assert first is not second
    assert type(first) is kelmo.Board


def test_board_has_no_instance_attributes(board):
    with pytest.raises(AttributeError):
        board.colour = "red"
    with pytest.raises(AttributeError):
        board.play = None
    with pytest.raises(TypeError):
        weakref.ref(board)


def test_boards_hash_and_compare_by_identity(board):
    twin = kelmo.Board()
    assert hash(board) == object.__hash__(board)
    assert board == board
    assert board != twin
    assert not board == twin
    assert {board: 1, twin: 2}[board] == 1
    with pytest.raises(TypeError):
        board < twin  # noqa: B015


@pytest.mark.parametrize(
    "value", [kelmo.Player.A, kelmo.Player.B, kelmo.CardType.Normal, kelmo.CardType.Figure]
)
def test_members_are_unhashable(value):
    assert type(value).__hash__ is None
    with pytest.raises(TypeError):
        hash(value)
    with pytest.raises(TypeError):
        {value}
    with pytest.raises(TypeError):
        {value: 1}


@pytest.mark.parametrize("cls", CLASSES, ids=CLASS_NAMES)
def test_class_attributes_can_be_set(cls):
    cls.extra = 42
    try:
        assert cls.extra == 42
    finally:
        del cls.extra
    assert not hasattr(cls, "extra")


def test_reimport_gives_new_module_with_same_classes():
    old = sys.modules["kelmo"]
    del sys.modules["kelmo"]
    try:
        new = importlib.import_module("kelmo")
        assert new is not old
        assert new.__all__ == CLASS_NAMES
        assert new.__all__ is not old.__all__
        for name in CLASS_NAMES:
            assert getattr(new, name) is getattr(old, name)
        assert new.Player.A is old.Player.A
        assert type(new.Board()) is old.Board
    finally:
        sys.modules["kelmo"] = old


def test_import_again_returns_recorded_module():
    assert importlib.import_module("kelmo") is kelmo


class ListOfNames(list):
    pass


def new_module():
    """The spec and a new kelmo module object that the execution step has not yet filled; the
    step runs as the import machinery runs it, through the spec's loader."""
    spec = importlib.util.find_spec("kelmo")
    return spec, importlib.util.module_from_spec(spec)


def raising(error):
    """A module __getattr__: every read of a missing attribute, __all__ among them, raises."""

    def __getattr__(name):
        raise error

    return __getattr__


@pytest.mark.parametrize("error", [LookupError("no names"), ZeroDivisionError("divided")])
def test_error_reading_all_propagates(error):
    spec, module = new_module()
    module.__getattr__ = raising(error)
    with pytest.raises(type(error)) as raised:
        spec.loader.exec_module(module)
    assert raised.value is error
    assert not set(vars(module)) & {"__all__", *CLASS_NAMES}


def test_attribute_error_reading_all_means_no_all_yet():
    spec, module = new_module()
    module.__getattr__ = raising(AttributeError("__all__"))
    spec.loader.exec_module(module)
    assert type(vars(module)["__all__"]) is list
    assert module.__all__ == CLASS_NAMES
    assert [getattr(module, name) for name in CLASS_NAMES] == CLASSES


@pytest.mark.parametrize(
    ("existing", "message"),
    [
        (("Player",), "'tuple' object is not an instance of 'list'"),
        (None, "'None' is not an instance of 'list'"),
        ("Player", "'str' object is not an instance of 'list'"),
    ],
)
def test_all_that_is_not_a_list_is_refused(existing, message):
    spec, module = new_module()
    module.__all__ = existing
    with pytest.raises(TypeError) as raised:
        spec.loader.exec_module(module)
    assert type(raised.value) is TypeError
    assert str(raised.value) == message
    # The first class already fails: nothing was added.
    assert module.__all__ is existing
    assert not set(vars(module)) & set(CLASS_NAMES)


def test_existing_list_subclass_is_extended():
    spec, module = new_module()
    names = ListOfNames(["extra"])
    module.__all__ = names
    spec.loader.exec_module(module)
    assert module.__all__ is names
    assert names == ["extra", *CLASS_NAMES]
