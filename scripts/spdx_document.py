"""An SPDX 2.3 bill of materials of one release artefact (used by third_party.py spdx).

The artefact is a package holding files (CONTAINS); its program contains the linked components
(CONTAINS, each with its licence, copyright and Debian source) and depends on the system's C
library (DEPENDS_ON). Everything is derived from the files and the table, and the time from
SOURCE_DATE_EPOCH, so the same inputs give the same document.
"""
import hashlib
import os
import re
import time
from pathlib import Path

PROGRAMS = {"linux": "usr/bin/tavrin-bridge", "windows": "tavrin-bridge.exe"}


def spdx_id(text):
    return "SPDXRef-" + re.sub(r"[^A-Za-z0-9.-]", "-", text)


def digests(path):
    data = path.read_bytes()
    return [{"algorithm": "SHA1", "checksumValue": hashlib.sha1(data).hexdigest()},
            {"algorithm": "SHA256", "checksumValue": hashlib.sha256(data).hexdigest()}]


def created():
    epoch = int(os.environ.get("SOURCE_DATE_EPOCH", "0"))
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(epoch))


def component_package(row, artefacts, table):
    version = table.debian_version(row, artefacts)
    source = f"Debian source package {row['source']} {version}"
    if artefacts == "windows" and row["pinned_version"] != "-":
        source += f", built from source: {row['pinned_file']}, SHA-256 {row['pinned_sha256']}"
    else:
        source += f", from the binary package {row['package']}"
    return {
        "SPDXID": spdx_id("Component-" + row["id"]),
        "name": row["name"],
        "versionInfo": version,
        "supplier": "Organization: Debian",
        "downloadLocation": "NOASSERTION",
        "filesAnalyzed": False,
        "sourceInfo": source,
        "licenseConcluded": row["spdx"],
        "licenseDeclared": row["spdx"],
        "copyrightText": row["copyright"],
        "externalRefs": [{"referenceCategory": "PACKAGE-MANAGER", "referenceType": "purl",
                          "referenceLocator": f"pkg:deb/debian/{row['source']}@{version}?arch=source"}],
    }


def build(name, artefact, tree, artefacts, table):
    rows = table.components(artefacts)
    program = PROGRAMS[artefacts]
    artefact_id = spdx_id("Package-" + name)
    linked = " AND ".join([table.PROJECT_LICENSE_REF] + [f"({row['spdx']})" if " " in row["spdx"] else row["spdx"]
                                                         for row in rows])
    files = []
    for path in sorted(p for p in tree.rglob("*") if p.is_file() and not p.is_symlink()):
        relative = path.relative_to(tree).as_posix()
        is_program = relative.endswith(program)
        files.append({
            "SPDXID": spdx_id("File-" + relative),
            "fileName": "./" + relative,
            "checksums": digests(path),
            "licenseConcluded": linked if is_program else
            ("NOASSERTION" if "THIRD-PARTY-NOTICES" in relative else table.PROJECT_LICENSE_REF),
            "copyrightText": "NOASSERTION" if "THIRD-PARTY-NOTICES" in relative else table.PROJECT_HOLDER,
        })
    program_files = [f["SPDXID"] for f in files if f["fileName"].endswith(program)]
    if len(program_files) != 1:
        raise SystemExit(f"spdx: {tree} holds {len(program_files)} copies of {program}")
    artefact_digest = hashlib.sha256(artefact.read_bytes()).hexdigest()
    version = os.environ.get("TAVRIN_BRIDGE_VERSION")
    if not version:
        raise SystemExit("spdx: TAVRIN_BRIDGE_VERSION names no version")
    packages = [{
        "SPDXID": artefact_id,
        "name": name,
        "versionInfo": version,
        "packageFileName": artefact.name,
        "supplier": "Organization: Tavrin Bridge developers",
        "downloadLocation": "NOASSERTION",
        "filesAnalyzed": True,
        "packageVerificationCode": {"packageVerificationCodeValue": verification_code(files)},
        "checksums": [{"algorithm": "SHA256", "checksumValue": artefact_digest}],
        "licenseConcluded": linked,
        "licenseDeclared": table.PROJECT_LICENSE_REF,
        "licenseInfoFromFiles": ["NOASSERTION"],
        "copyrightText": table.PROJECT_HOLDER,
    }] + [component_package(row, artefacts, table) for row in rows]
    relationships = [{"spdxElementId": "SPDXRef-DOCUMENT", "relationshipType": "DESCRIBES",
                      "relatedSpdxElement": artefact_id}]
    relationships += [{"spdxElementId": artefact_id, "relationshipType": "CONTAINS", "relatedSpdxElement": f["SPDXID"]}
                      for f in files]
    relationships += [{"spdxElementId": program_files[0], "relationshipType": "CONTAINS",
                       "relatedSpdxElement": spdx_id("Component-" + row["id"])} for row in rows]
    if artefacts == "linux":
        packages.append({"SPDXID": "SPDXRef-System-glibc", "name": "GNU C Library", "versionInfo": ">= 2.34",
                         "downloadLocation": "NOASSERTION", "filesAnalyzed": False,
                         "licenseConcluded": "NOASSERTION", "licenseDeclared": "NOASSERTION",
                         "copyrightText": "NOASSERTION", "comment": "provided by the system the program runs on"})
        relationships.append({"spdxElementId": program_files[0], "relationshipType": "DEPENDS_ON",
                              "relatedSpdxElement": "SPDXRef-System-glibc"})
    return {
        "spdxVersion": "SPDX-2.3",
        "dataLicense": "CC0-1.0",
        "SPDXID": "SPDXRef-DOCUMENT",
        "name": name,
        "documentNamespace": f"https://tavrin.app/spdx/{name}-{artefact_digest}",
        "creationInfo": {"created": created(), "creators": ["Organization: Tavrin Bridge developers",
                                                            "Tool: tavrin-bridge-third_party.py"]},
        "hasExtractedLicensingInfos": [{"licenseId": table.PROJECT_LICENSE_REF, "name": "Tavrin Bridge licence",
                                        "extractedText": table.PROJECT_LICENSE_TEXT}],
        "packages": packages,
        "files": files,
        "relationships": relationships,
    }


def verification_code(files):
    sha1s = sorted(next(c["checksumValue"] for c in f["checksums"] if c["algorithm"] == "SHA1") for f in files)
    return hashlib.sha1("".join(sha1s).encode()).hexdigest()
