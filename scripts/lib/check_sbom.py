#!/usr/bin/env python3
"""Checks an SPDX 2.3 bill of materials against the package it describes and the program's symbols.

  check_sbom.py SPDX_JSON PACKAGE FILE_LIST SYMBOLS

FILE_LIST: the package's files, one absolute path a line. SYMBOLS: `nm -C` of the unstripped
program. Each component the program links must show in its symbols and be listed, with its
licence and a CONTAINS relation from the program; nothing else may be listed.
"""
import hashlib
import json
import re
import sys
from pathlib import Path

# What each linked component leaves among the program's symbols.
EVIDENCE = {
    "OpenSSL": r"\bSSL_CTX_new\b",
    "Boost JSON, URL, Asio and Beast": r"boost::(json|urls)::",
    "libpng": r"\bpng_image_write_to_memory\b",
    "zlib": r"\bdeflateInit2_\b",
    "QR Code generator (C++)": r"qrcodegen::QrCode::",
    "libstdc++ and libgcc (GCC runtime libraries)": r"\b__gxx_personality_v0\b",
}
SPDX_LICENCE = re.compile(r"^[A-Za-z0-9.+-]+( (WITH|AND|OR) [A-Za-z0-9.+-]+|[()])*$")


def fail(message):
    sys.exit(f"check_sbom: {message}")


def main(spdx_path, package_path, file_list, symbols_path):
    document = json.loads(Path(spdx_path).read_text(encoding="utf-8"))
    if document.get("spdxVersion") != "SPDX-2.3" or document.get("dataLicense") != "CC0-1.0":
        fail(f"{spdx_path}: not an SPDX 2.3 document")
    packages = {p["SPDXID"]: p for p in document["packages"]}
    files = {f["SPDXID"]: f for f in document["files"]}
    relations = {(r["spdxElementId"], r["relationshipType"], r["relatedSpdxElement"]) for r in document["relationships"]}

    described = [r[2] for r in relations if r[0] == "SPDXRef-DOCUMENT" and r[1] == "DESCRIBES"]
    if len(described) != 1:
        fail(f"{spdx_path}: describes {len(described)} packages, not one")
    artefact = packages[described[0]]
    digest = hashlib.sha256(Path(package_path).read_bytes()).hexdigest()
    if {"algorithm": "SHA256", "checksumValue": digest} not in artefact["checksums"]:
        fail(f"{spdx_path}: the package's SHA-256 is not {digest}")

    listed = sorted("/" + files[r[2]]["fileName"].removeprefix("./") for r in relations
                    if r[0] == artefact["SPDXID"] and r[1] == "CONTAINS" and r[2] in files)
    expected = sorted(line.strip() for line in Path(file_list).read_text().splitlines() if line.strip())
    if listed != expected:
        fail(f"{spdx_path}: files {sorted(set(listed) ^ set(expected))} differ from the package's")

    program = next(i for i, f in files.items() if f["fileName"].endswith("/usr/bin/tavrin-bridge"))
    components = {packages[r[2]]["name"]: packages[r[2]] for r in relations
                  if r[0] == program and r[1] == "CONTAINS" and r[2] in packages}
    symbols = Path(symbols_path).read_text(errors="replace")
    linked = {name for name, pattern in EVIDENCE.items() if re.search(pattern, symbols, re.MULTILINE)}
    if linked != set(EVIDENCE):
        fail(f"the program shows no symbols of {sorted(set(EVIDENCE) - linked)}: is EVIDENCE out of date?")
    if set(components) != linked:
        fail(f"{spdx_path}: lists {sorted(components)}, the program links {sorted(linked)}")
    for name, component in components.items():
        for field in ("licenseConcluded", "licenseDeclared"):
            if not SPDX_LICENCE.match(component.get(field, "")) or component[field] == "NOASSERTION":
                fail(f"{spdx_path}: {name} has no licence in {field}")
        if not component.get("versionInfo") or not component.get("copyrightText"):
            fail(f"{spdx_path}: {name} has no version or copyright")
    if not any(r[0] == program and r[1] == "DEPENDS_ON" for r in relations):
        fail(f"{spdx_path}: the program depends on nothing (glibc)")
    print(f"{Path(spdx_path).name}: {len(listed)} files, {len(components)} linked components with their licences")


if __name__ == "__main__":
    if len(sys.argv) != 5:
        sys.exit(__doc__)
    main(*sys.argv[1:])
