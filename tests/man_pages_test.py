#!/usr/bin/python3
"""The manual pages render without a warning and document every option of --help.

Usage: man_pages_test.py MAN_DIR PROGRAM...  (each PROGRAM's page is MAN_DIR/NAME.1)
"""
import os
import re
import subprocess
import sys

man_dir, programs = sys.argv[1], sys.argv[2:]
failures = []
for program in programs:
    name = os.path.basename(program)
    page = os.path.join(man_dir, name + ".1")
    render = subprocess.run(["groff", "-man", "-Tutf8", "-ww", "-z", page], capture_output=True, text=True)
    if render.returncode != 0 or render.stderr:
        failures.append(f"{page}: groff: {render.stderr.strip() or render.returncode}")

    source = open(page, encoding="utf-8").read()
    # Option headings: the line after each .TP, with roff's \- as a plain hyphen.
    lines = source.splitlines()
    headings = " ".join(lines[i + 1] for i, line in enumerate(lines[:-1]) if line.startswith(".TP"))
    documented = set(re.findall(r"(?<![\w-])(--?[A-Za-z?-]+)", headings.replace("\\-", "-")))

    help_text = subprocess.run([program, "--help"], capture_output=True, text=True, check=True).stdout
    # Option lines of the help: two blanks, then options separated by ", ".
    offered = set()
    for line in help_text.splitlines():
        if line.startswith("  -"):
            offered.update(option.split(" ")[0] for option in line[2:].split("  ")[0].split(", "))
    missing = sorted(offered - documented)
    if not offered:
        failures.append(f"{name} --help lists no option")
    if missing:
        failures.append(f"{page} lacks the options {' '.join(missing)} of {name} --help")

for failure in failures:
    print(failure)
# Two checks per page: the rendering and the options.
print(f"{2 * len(programs) - len(failures)} passed, {len(failures)} failed")
sys.exit(1 if failures else 0)
