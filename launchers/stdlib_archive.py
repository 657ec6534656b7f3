"""Writes the launchers' zipped standard library from the system's pure-Python
one: modules compiled to unchecked byte code, data files as they are; tests,
installed packages, extension modules and the window toolkit left out. The
same input gives the same bytes."""

import importlib._bootstrap_external as bootstrap
import importlib.util
import os
import sys
import zipfile

SKIPPED_FOLDERS = {
    "__pycache__", "site-packages", "dist-packages", "lib-dynload", "test", "tests",
    "idle_test", "idlelib", "tkinter", "turtledemo", "ensurepip",
}
STAMP = (1980, 1, 1, 0, 0, 0)


def skipped(name):
    return name in SKIPPED_FOLDERS or name.startswith("config-")


def entries(root):
    for folder, folders, files in os.walk(root):
        folders[:] = sorted(name for name in folders if not skipped(name))
        for name in sorted(files):
            path = os.path.join(folder, name)
            if os.path.islink(path) or not os.path.isfile(path):
                continue
            yield path, os.path.relpath(path, root).replace(os.sep, "/")


def main(root, output):
    partial = output + ".part"
    with zipfile.ZipFile(partial, "w", zipfile.ZIP_DEFLATED) as archive:
        for path, name in entries(root):
            with open(path, "rb") as source:
                data = source.read()
            if name.endswith(".py"):
                code = compile(data, name, "exec", dont_inherit=True)
                data = bootstrap._code_to_hash_pyc(code, importlib.util.source_hash(data), False)
                name += "c"
            elif name.endswith(".pyc"):
                continue
            info = zipfile.ZipInfo(name, STAMP)
            info.compress_type = zipfile.ZIP_DEFLATED
            archive.writestr(info, data)
    os.replace(partial, output)


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
