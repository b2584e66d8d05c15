#!/usr/bin/env python3
"""Keeps the layering of the tree, read from its include lines.

usage: check_layering.py <checkout>

Rules:
  order     a module includes only itself and modules below it, in the order
            of the module list in CMakeLists.txt (the README's layout names
            the same order); a module's declared dependencies (DEPS
            marolin::<module>) are below it too. Tests of a module are held
            to the module's place.
  zelk      nothing above `store` includes a `zelk` header: callers reach a
            game database through the store. Exceptions are listed in
            scripts/layering_allow.txt; that list must only shrink.
  internal  a module's internal headers (<module>/internal/..., or
            <module>/internal.h) are included only by the module itself and
            its tests.
  door      a public header of store (a header directly in src/store, not
            under src/store/internal/) includes neither a `zelk` header nor
            a store/internal/ header, so a caller that includes it sees no
            type of the engine underneath.
  benches and support code: a file in bench/ or tests/support holds the
            place of the highest module it includes, and the zelk and
            internal rules hold for it there: the benches and support code
            of `zelk` and `store` themselves may include `zelk` (and those of
            store store/internal/); those of a module above store may not.
  test-code no test-only source in a product library: nothing under src/
            lies in a testing folder, includes GoogleTest or includes the
            tests' support library.

Prints one line per breach and exits 1 when there is any, 0 otherwise.
"""

import pathlib
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]([^>"]+)[>"]', re.M)
SOURCE_SUFFIXES = {".h", ".hpp", ".cpp", ".cc"}
TEST_FOLDERS = {"testing", "test", "tests"}


def module_order(root):
    text = (root / "CMakeLists.txt").read_text()
    m = re.search(r"^foreach\(module ([a-z_ ]+)\)", text, re.M)
    if not m:
        raise SystemExit("check_layering: no module list (foreach(module ...)) in CMakeLists.txt")
    return m.group(1).split()


def readme_order(root):
    text = (root / "README.md").read_text()
    m = re.search(r"^- `src/<module>`:(.*?)\.\s", text, re.M | re.S)
    return re.findall(r"`([a-z_]+)`", m.group(1)) if m else None


def read_allow_list(root):
    path = root / "scripts" / "layering_allow.txt"
    entries = []
    if path.exists():
        for line in path.read_text().splitlines():
            line = line.split("#", 1)[0].strip()
            if line:
                file, include = line.split()
                entries.append((file, include))
    return entries


def sources(root, folder):
    base = root / folder
    if not base.is_dir():
        return []
    return sorted(p for p in base.rglob("*") if p.is_file() and p.suffix in SOURCE_SUFFIXES)


def main(argv):
    if len(argv) != 2:
        print(__doc__.strip().splitlines()[2], file=sys.stderr)
        return 2
    root = pathlib.Path(argv[1]).resolve()
    order = module_order(root)
    rank = {name: i for i, name in enumerate(order)}
    store_rank = rank.get("store")
    allowed = read_allow_list(root)
    used_allowances = set()
    breaches = []

    def breach(rule, where, what):
        breaches.append(f"{rule}: {where}: {what}")

    readme = readme_order(root)
    if readme is not None and readme != order:
        breach("order", "README.md", f"the layout lists {' '.join(readme)}, the build {' '.join(order)}")

    # Declared dependencies.
    for name in order:
        cmake = root / "src" / name / "CMakeLists.txt"
        if not cmake.exists():
            continue
        for dep in re.findall(r"marolin::([a-z_]+)", cmake.read_text()):
            if dep in rank and rank[dep] > rank[name]:
                breach("order", cmake.relative_to(root), f"depends on {dep}, which is not below {name}")

    # (folder, the module whose place it holds, or None for what sits above
    # every module: the tools and their tests).
    places = []
    for name in order:
        places.append((f"src/{name}", name))
        places.append((f"tests/{name}", name))
    places.append(("tools", None))
    places.append(("tests/tool", None))

    # Benches and the tests' support code belong to no module: each file
    # holds the place of the highest module it includes.
    for folder in ("bench", "tests/support"):
        for path in sources(root, folder):
            text = path.read_text(errors="replace")
            heads = [i.split("/", 1)[0] for i in INCLUDE.findall(text)]
            owners = [h for h in heads if h in rank]
            places.append((path, max(owners, key=rank.get) if owners else order[0]))

    for folder, owner in places:
        for path in (sources(root, folder) if isinstance(folder, str) else [folder]):
            rel = path.relative_to(root).as_posix()
            text = path.read_text(errors="replace")
            in_src = rel.startswith("src/")
            public_store = (in_src and path.suffix in (".h", ".hpp") and path.parent == root / "src" / "store"
                            and path.name != "internal.h")
            if in_src:
                parts = set(path.relative_to(root / folder).parts[:-1])
                if parts & TEST_FOLDERS:
                    breach("test-code", rel, "a test folder inside a product library")
            for include in INCLUDE.findall(text):
                head = include.split("/", 1)[0]
                if in_src and (head in ("gtest", "gmock") or head == "support"):
                    breach("test-code", rel, f"includes {include}")
                if head not in rank:
                    continue
                if public_store and (head == "zelk" or include.startswith("store/internal/")):
                    breach("door", rel, f"a public header of store includes {include}")
                if owner is not None and rank[head] > rank[owner]:
                    breach("order", rel, f"includes {include}, but {head} is above {owner}")
                rest = include.split("/", 1)[1] if "/" in include else ""
                if (rest.startswith("internal/") or rest == "internal.h") and head != owner:
                    breach("internal", rel, f"includes {include}, internal to {head}")
                above_store = owner is None or (store_rank is not None and rank[owner] > store_rank)
                if head == "zelk" and above_store:
                    if (rel, include) in allowed:
                        used_allowances.add((rel, include))
                    else:
                        breach("zelk", rel, f"includes {include} from above store")

    for entry in allowed:
        if entry not in used_allowances:
            breach("zelk", "scripts/layering_allow.txt",
                   f"{entry[0]} no longer includes {entry[1]}: remove the entry")

    for line in breaches:
        print(line)
    if breaches:
        print(f"check_layering: {len(breaches)} breach(es)")
        return 1
    print("check_layering: the layering holds")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
