#!/usr/bin/env python3
"""Writes the release documents from packaging/third-party.tsv.

  third_party.py notices   ARTEFACTS            THIRD-PARTY-NOTICES: each component, then every licence text once
  third_party.py copyright                      the .deb's copyright file (machine-readable, DEP-5)
  third_party.py rpm-license                    the .rpm's License: expression
  third_party.py spdx NAME FILE TREE ARTEFACTS  an SPDX 2.3 JSON bill of materials of package FILE, whose files
                                                are those under the folder TREE
  third_party.py pinned SOURCE                  "version file sha256" of a source package built from source

ARTEFACTS is linux or windows: the components that program links. Versions are the Debian packages'
as installed here (dpkg-query), or the pinned source's; licence texts come only from this system's
Debian copyright files and /usr/share/common-licenses. Times follow SOURCE_DATE_EPOCH.
"""
import json
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
TABLE = ROOT / "packaging" / "third-party.tsv"
PROJECT = "Tavrin Bridge"
PROJECT_HOLDER = "2026 Tavrin Bridge developers"
PROJECT_LICENSE_REF = "LicenseRef-Tavrin-Bridge"
PROJECT_LICENSE_TEXT = ("The Tavrin Bridge developers hold the copyright of this program. No licence to copy,\n"
                        "modify or redistribute it is granted beyond what the law allows.")
# The DEP-5 short names of the SPDX identifiers the table uses.
DEP5_NAMES = {"MIT": "Expat", "GPL-3.0-or-later WITH GCC-exception-3.1": "GPL-3+ with GCC-exception-3.1 exception"}
# Licences Debian keeps in /usr/share/common-licenses: the copyright file names them instead of
# holding their text.
COMMON = {"Apache-2.0": "Apache-2.0", "GPL-3.0-or-later": "GPL-3"}


def fail(message):
    sys.exit(f"third_party: {message}")


def components(artefacts=None):
    lines = [line for line in TABLE.read_text(encoding="utf-8").splitlines() if line and not line.startswith("#")]
    header = lines[0].split("\t")
    rows = []
    for line in lines[1:]:
        fields = line.split("\t")
        if len(fields) != len(header):
            fail(f"{TABLE.name}: {len(fields)} fields, not {len(header)}: {line}")
        row = dict(zip(header, fields))
        if artefacts is None or artefacts in row["artefacts"].split(","):
            rows.append(row)
    return rows


def installed_version(package):
    result = subprocess.run(["dpkg-query", "-W", "-f=${source:Version}", package], capture_output=True, text=True)
    if result.returncode != 0 or not result.stdout:
        fail(f"the Debian package {package} is not installed: run scripts/install-deps.sh")
    return result.stdout


def debian_version(row, artefacts):
    """The Debian source version the program was built from."""
    if artefacts == "windows" and row["pinned_version"] != "-":
        return row["pinned_version"]
    return installed_version(row["package"])


def copyright_file(package):
    path = Path("/usr/share/doc") / package / "copyright"
    if not path.is_file():
        fail(f"{path} is missing: install {package}")
    return path.read_text(encoding="utf-8", errors="replace").splitlines()


def dep5_text(package, name):
    """The text of the first "License: NAME" field that carries one, unfolded."""
    lines = copyright_file(package)
    for i, line in enumerate(lines):
        if line.strip() != f"License: {name}":
            continue
        body = []
        for following in lines[i + 1:]:
            if not following.startswith((" ", "\t")):
                break
            text = following[1:] if following.startswith(" ") else following.lstrip("\t")
            body.append("" if text.strip() == "." else text.rstrip())
        if body:
            return "\n".join(body).strip("\n")
    fail(f"/usr/share/doc/{package}/copyright holds no text for the licence {name}")


def gcc_exception_text(package):
    lines = copyright_file(package)
    try:
        start = next(i for i, line in enumerate(lines) if line.strip() == "GCC RUNTIME LIBRARY EXCEPTION")
        end = next(i for i in range(start, len(lines)) if lines[i].rstrip().endswith("the license of GCC."))
    except StopIteration:
        fail(f"/usr/share/doc/{package}/copyright holds no GCC Runtime Library Exception")
    return "\n".join(line.rstrip() for line in lines[start:end + 1])


def licence_text(source):
    kind, _, rest = source.partition(":")
    if kind == "common":
        path = Path("/usr/share/common-licenses") / rest
        if not path.is_file():
            fail(f"{path} is missing (Debian package base-files)")
        return path.read_text(encoding="utf-8").strip("\n")
    if kind == "dep5":
        package, _, name = rest.partition(":")
        return dep5_text(package, name)
    if kind == "gcc-exception":
        return gcc_exception_text(rest)
    fail(f"unknown licence text source {source}")


def licence_texts(rows):
    """Each SPDX identifier's text, once, in the order the table first names it."""
    texts = {}
    for row in rows:
        for entry in row["texts"].split(";"):
            identifier, _, source = entry.partition("=")
            if identifier not in texts:
                texts[identifier] = (source, licence_text(source))
    return texts


def notices(artefacts):
    rows = components(artefacts)
    out = [f"{PROJECT}: third-party notices", "",
           f"The {PROJECT} program links the components below. Each is listed with its version, the Debian",
           "source package it was built from, its licence (SPDX) and its copyright holders; the licence",
           "texts follow, each once, taken from the Debian source package's debian/copyright.", ""]
    for row in rows:
        out += ["-" * 78, f"{row['name']} {row['version']}",
                f"  Debian source package: {row['source']} {debian_version(row, artefacts)}",
                f"  Licence: {row['spdx']}", f"  Copyright: {row['copyright']}", ""]
    for identifier, (source, text) in licence_texts(rows).items():
        out += ["=" * 78, f"Licence text: {identifier} (from {source})", "=" * 78, "", text, ""]
    return "\n".join(out)


def dep5_paragraph_text(identifier, text):
    if identifier in COMMON:
        return f"On Debian systems the full text of this licence is in /usr/share/common-licenses/{COMMON[identifier]}."
    return text


def indent(text):
    return "\n".join(" " + line if line.strip() else " ." for line in text.splitlines())


def copyright():
    rows = components("linux")
    out = ["Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/",
           "Upstream-Name: tavrin-bridge", "Upstream-Contact: Tavrin Bridge developers <bridge@tavrin.app>",
           "Source: https://github.com/tavrin-app/tavrin-bridge", "",
           "Files: *", f"Copyright: {PROJECT_HOLDER}", "License: all-rights-reserved",
           indent(PROJECT_LICENSE_TEXT), ""]
    # The linked components have no files of their own in the package: each paragraph names the
    # component's source, whose code is in usr/bin/tavrin-bridge.
    for row in rows:
        out += [f"Files: third-party/{row['id']}/*", f"Copyright: {row['copyright']}",
                f"License: {DEP5_NAMES.get(row['spdx'], row['spdx'])}",
                f"Comment: {row['name']}, linked into usr/bin/tavrin-bridge; Debian source package",
                f" {row['source']} {debian_version(row, 'linux')}.", ""]
    texts = licence_texts(rows)
    written = set()
    for row in rows:
        name = DEP5_NAMES.get(row["spdx"], row["spdx"])
        if name in written:
            continue
        written.add(name)
        parts = [identifier for identifier in texts if identifier in row["spdx"].replace(" WITH ", " ").split()]
        body = "\n\n".join(dep5_paragraph_text(identifier, texts[identifier][1]) for identifier in parts)
        out += [f"License: {name}", indent(body), ""]
    return "\n".join(out).rstrip("\n") + "\n"


def rpm_license():
    expressions = [PROJECT_LICENSE_REF]
    for row in components("linux"):
        spdx = row["spdx"]
        expression = f"({spdx})" if " AND " in spdx or " OR " in spdx else spdx
        if expression not in expressions:
            expressions.append(expression)
    return " AND ".join(expressions)


def main(argv):
    if len(argv) == 3 and argv[1] == "notices" and argv[2] in ("linux", "windows"):
        print(notices(argv[2]), end="")
    elif argv[1:] == ["copyright"]:
        print(copyright(), end="")
    elif argv[1:] == ["rpm-license"]:
        print(rpm_license())
    elif len(argv) == 6 and argv[1] == "spdx" and argv[5] in ("linux", "windows"):
        import spdx_document
        document = spdx_document.build(argv[2], Path(argv[3]), Path(argv[4]), argv[5], sys.modules[__name__])
        print(json.dumps(document, indent=2, ensure_ascii=False))
    elif len(argv) == 3 and argv[1] == "pinned":
        rows = [row for row in components() if row["source"] == argv[2] and row["pinned_version"] != "-"]
        if not rows:
            fail(f"no pinned source {argv[2]} in {TABLE.name}")
        print(rows[0]["pinned_version"], rows[0]["pinned_file"], rows[0]["pinned_sha256"])
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv)
