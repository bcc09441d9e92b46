#!/usr/bin/env python3
"""Reads, sets or removes start_url in the [setting] section of a client INI file, keeping every other line.

    starturl.py get FILE        prints the value; exit status 1 when the file or the key is missing
    starturl.py set FILE URL    sets the value (adds the section or the key when missing)
    starturl.py unset FILE      removes the key, and the file when no key is left in it

Section and key names match without regard to letter case, as the client reads them. The file is replaced whole
through a temporary file in its folder, readable and writable by its owner only, since it also holds the saved
logins.
"""
import os
import re
import sys
import tempfile

KEY = re.compile(r"\s*start_url\s*=(.*)$", re.I)


def read_lines(path):
    if not os.path.exists(path):
        return None
    with open(path, encoding="utf-8", errors="surrogateescape") as f:
        return f.read().splitlines()


def is_section(line):
    return line.strip().startswith("[")


def is_setting(line):
    return line.strip().lower() == "[setting]"


def get(path):
    lines = read_lines(path) or []
    in_setting = False
    for line in lines:
        if is_section(line):
            in_setting = is_setting(line)
        elif in_setting:
            match = KEY.match(line)
            if match:
                return match.group(1).strip()
    return None


def rewrite(path, url):
    """Every start_url of the setting section goes; url, when given, takes the place of the first one."""
    lines = read_lines(path) or []
    out, in_setting, done = [], False, url is None
    for line in lines:
        if is_section(line):
            if in_setting and not done:
                out.append("start_url=" + url)
                done = True
            in_setting = is_setting(line)
        elif in_setting and KEY.match(line):
            if not done:
                out.append("start_url=" + url)
                done = True
            continue
        out.append(line)
    if not done:
        if not in_setting:
            out.append("[setting]")
        out.append("start_url=" + url)
    if url is None and not any(line.strip() and not is_section(line) for line in out):
        os.unlink(path)
        return
    folder = os.path.dirname(os.path.abspath(path))
    fd, tmp = tempfile.mkstemp(prefix=".starturl.", dir=folder)
    try:
        with os.fdopen(fd, "w", encoding="utf-8", errors="surrogateescape") as f:
            f.write("\n".join(out) + "\n")
        os.replace(tmp, path)
    except BaseException:
        os.unlink(tmp)
        raise


def main(argv):
    if len(argv) == 3 and argv[1] == "get":
        value = get(argv[2])
        if value is None:
            return 1
        print(value)
        return 0
    if len(argv) == 4 and argv[1] == "set":
        rewrite(argv[2], argv[3])
        return 0
    if len(argv) == 3 and argv[1] == "unset":
        if os.path.exists(argv[2]):
            rewrite(argv[2], None)
        return 0
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
