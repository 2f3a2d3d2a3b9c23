"""Every public name has a docstring, and the type stubs declare it."""

import ast
import inspect
import pathlib

import nqx


def public_members(cls):
    return {k for k, v in vars(cls).items()
            if not k.startswith("_") and (inspect.isfunction(v) or isinstance(v, property))}


def stub_tree():
    text = (pathlib.Path(nqx.__file__).parent / "__init__.pyi").read_text()
    tree = ast.parse(text)
    classes = {}
    functions = set()
    for node in tree.body:
        if isinstance(node, ast.ClassDef):
            classes[node.name] = {n.name for n in node.body if isinstance(n, ast.FunctionDef)} | {
                n.target.id for n in node.body if isinstance(n, ast.AnnAssign)}
        elif isinstance(node, ast.FunctionDef):
            functions.add(node.name)
    return classes, functions


def test_public_names_have_docstrings():
    missing = []
    for name in nqx.__all__:
        obj = getattr(nqx, name)
        if not inspect.getdoc(obj):
            missing.append(name)
        if inspect.isclass(obj):
            missing += [f"{name}.{m}" for m in public_members(obj) if not getattr(obj, m).__doc__
                        and not (isinstance(vars(obj)[m], property) and vars(obj)[m].__doc__)]
    assert not missing


def test_stubs_declare_every_public_name():
    classes, functions = stub_tree()
    for name in nqx.__all__:
        obj = getattr(nqx, name)
        if inspect.isclass(obj):
            assert name in classes, name
            assert public_members(obj) <= classes[name], (name, public_members(obj) - classes[name])
        else:
            assert name in functions, name
