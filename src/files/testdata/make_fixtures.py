#!/usr/bin/python3
"""Makes the ZIP fixtures of the extraction tests with tools other than ours.

Each archive packs the same small tree. Beside each archive, NAME.tree lists what extracting it
must give: "F <path> <sha256>" per file in the archive's entry order (as Python's zipfile reads
it back), then "D <path>" per folder. Run from anywhere; it rewrites the fixtures in its folder,
and tiny archives of the same makers as seeds for the ZIP fuzz target in ../fuzz_corpus/zip/.
"""
import hashlib
import os
import shutil
import subprocess
import tempfile
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
SEEDS = os.path.join(HERE, "..", "fuzz_corpus", "zip")
TOOL_ENV = dict(os.environ, LC_ALL="C.UTF-8", TZ="UTC")


def make_tree(root):
    files = {
        "readme.txt": b"hello from the tree\n",
        "empty.txt": b"",
        "docs/guide.md": b"# Guide\n\n" + b"".join(b"step %d: do the thing\n" % i for i in range(50)),
        "docs/deep/nested/data.bin": bytes(range(256)) * 4,
        "big/compressible.txt": b"".join(b"line %06d of a long and repetitive file\n" % i
                                         for i in range(2500)),
        "caf\u00e9/na\u00efve.txt": "non-ASCII names survive\n".encode(),
    }
    for name, data in files.items():
        path = os.path.join(root, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
    os.makedirs(os.path.join(root, "empty-folder"))


def walk(root):
    """(files as {path: sha256}, folders as a set), paths relative with "/"."""
    files, folders = {}, set()
    for dirpath, dirnames, filenames in os.walk(root):
        rel = os.path.relpath(dirpath, root).replace(os.sep, "/")
        if rel != ".":
            folders.add(rel)
        for name in filenames:
            path = os.path.join(dirpath, name)
            key = name if rel == "." else rel + "/" + name
            with open(path, "rb") as f:
                files[key] = hashlib.sha256(f.read()).hexdigest()
    return files, folders


def with_zipfile(root, out, method, zip64=False):
    files, folders = walk(root)
    saved = (zipfile.ZIP64_LIMIT, zipfile.ZIP_FILECOUNT_LIMIT)
    if zip64:
        # Python's own writer, told that every size, offset and count is "large": it then
        # writes ZIP64 extra fields and the ZIP64 end records.
        zipfile.ZIP64_LIMIT = 1
        zipfile.ZIP_FILECOUNT_LIMIT = 1
    try:
        with zipfile.ZipFile(out, "w", compression=method) as zf:
            zf.comment = b"an archive comment, made by Python's zipfile"
            for folder in sorted(folders):
                zf.mkdir(folder)
            for name in sorted(files):
                with open(os.path.join(root, name), "rb") as src, \
                        zf.open(name, "w", force_zip64=zip64) as dst:
                    shutil.copyfileobj(src, dst)
    finally:
        zipfile.ZIP64_LIMIT, zipfile.ZIP_FILECOUNT_LIMIT = saved


def with_zip_command(root, out, streamed=False):
    if streamed:
        # Written to a pipe, zip cannot seek back: data descriptors and ZIP64 (-fz) records.
        made = subprocess.run(["zip", "-q", "-r", "-fz", "-", "."], cwd=root,
                              stdout=subprocess.PIPE, check=True, env=TOOL_ENV)
        with open(out, "wb") as f:
            f.write(made.stdout)
    else:
        subprocess.run(["zip", "-q", "-r", "-X", "-z", out, "."], cwd=root, check=True,
                       env=TOOL_ENV, input=b"an archive comment, made by zip\n.\n")


def with_bsdtar(root, out):
    top = sorted(os.listdir(root))
    subprocess.run(["bsdtar", "-a", "-cf", out, "-C", root] + top, check=True, env=TOOL_ENV)


def describe(root, archive):
    files, folders = walk(root)
    lines = []
    seen = set()
    with zipfile.ZipFile(archive) as zf:
        for info in zf.infolist():
            name = info.filename
            if not info.flag_bits & 0x800:
                # zipfile reads such names as code page 437; the tools stored UTF-8.
                try:
                    name = name.encode("cp437").decode("utf-8")
                except UnicodeError:
                    pass
            while name.startswith("./"):
                name = name[2:]
            if info.is_dir() or not name:
                continue
            assert name in files, (archive, name)
            lines.append("F %s %s" % (name, files[name]))
            seen.add(name)
    assert seen == set(files), (archive, set(files) - seen)
    lines += ["D %s" % d for d in sorted(folders)]
    return "\n".join(lines) + "\n"


def make_seeds(makers):
    os.makedirs(SEEDS, exist_ok=True)
    with tempfile.TemporaryDirectory() as tmp:
        root = os.path.join(tmp, "tree")
        os.makedirs(os.path.join(root, "d"))
        os.makedirs(os.path.join(root, "e"))
        with open(os.path.join(root, "a.txt"), "wb") as f:
            f.write(b"seed text, " * 30)
        with open(os.path.join(root, "d", "b.bin"), "wb") as f:
            f.write(bytes(range(20)))
        for name, make in makers.items():
            out = os.path.join(SEEDS, name + ".zip")
            if os.path.exists(out):
                os.remove(out)
            make(root, out)
    with zipfile.ZipFile(os.path.join(SEEDS, "climbing.zip"), "w") as zf:
        zf.writestr("ok.txt", b"fine")
        zf.writestr("a/../../x", b"outside")


def main():
    makers = {
        "py_deflate": lambda root, out: with_zipfile(root, out, zipfile.ZIP_DEFLATED),
        "py_stored": lambda root, out: with_zipfile(root, out, zipfile.ZIP_STORED),
        "py_zip64": lambda root, out: with_zipfile(root, out, zipfile.ZIP_DEFLATED, zip64=True),
        "zip_cmd": lambda root, out: with_zip_command(root, out),
        "zip_streamed": lambda root, out: with_zip_command(root, out, streamed=True),
        "bsdtar": with_bsdtar,
    }
    with tempfile.TemporaryDirectory() as tmp:
        root = os.path.join(tmp, "tree")
        make_tree(root)
        for name, make in makers.items():
            out = os.path.join(HERE, name + ".zip")
            if os.path.exists(out):
                os.remove(out)
            make(root, out)
            with open(os.path.join(HERE, name + ".tree"), "w", encoding="utf-8") as f:
                f.write(describe(root, out))
            print("made", out)
    make_seeds(makers)


if __name__ == "__main__":
    main()
