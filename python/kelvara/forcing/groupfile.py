"""Setting variables of one group in a group file, keeping everything else.

The file is scanned as a run reads it: text before the group is read past
(a line is ignored from its first character that is not a name character,
a blank, "=" or ","), the group starts at "&" or "$" followed by its name on
the same line, and inside it assignments NAME = VALUE follow until "/",
"&END", "$END", a bare "&" or "$", or the next group.  "!" starts a comment.
Each wanted variable's value is replaced where it is assigned (every
assignment of it, since the last one counts); a variable not assigned is
added on a line of its own before the group's end.  A file without the
group gets the group appended.  Anything the scan does not understand is
refused rather than guessed.
"""

import re

from ..workdir import quote_text as text_value  # noqa: F401  (a text in apostrophes, read back unchanged)

_NAME = re.compile(r"[A-Za-z][A-Za-z0-9_$]*")


class GroupError(ValueError):
    """The file's group cannot be updated safely; the text names the line."""


def integer_value(value):
    return str(int(value))


def real_value(value):
    """The shortest text that reads back as the same 64-bit real."""
    value = float(value)
    if value != value or value in (float("inf"), float("-inf")):
        raise ValueError("not a finite number")
    return repr(value + 0.0)


def _line_of(text, at):
    return text.count("\n", 0, at) + 1


def _find_group(text, group):
    """Offset just after the group's name, or None when the file has no such group."""
    pos = 0
    n = len(text)
    while pos < n:
        c = text[pos]
        if c in " \t\r\n,=":
            pos += 1
        elif c == "!":
            pos = _line_end(text, pos)
        elif c in "&$":
            j = pos + 1
            while j < n and text[j] in " \t":
                j += 1
            m = _NAME.match(text, j)
            if m and m.group(0).upper() == group:
                return m.end()
            pos = j if not m else m.end()
        elif c.isalpha():
            pos = _NAME.match(text, pos).end()
        else:
            pos = _line_end(text, pos)
    return None


def _line_end(text, pos):
    e = text.find("\n", pos)
    return len(text) if e < 0 else e


def _scan_group(text, start, group):
    """(assignments, end offset) of the group whose name ends at `start`:
    assignments is a list of (upper-case name, value start, value end) with
    value start == value end for an assignment without a value."""
    assigns = []
    pos = start
    n = len(text)
    while True:
        if pos >= n:
            raise GroupError(f"line {_line_of(text, pos)}: the file ends inside group &{group}")
        c = text[pos]
        if c in " \t\r\n":
            pos += 1
        elif c == "!":
            pos = _line_end(text, pos)
        elif c == "/":
            return assigns, pos
        elif c in "&$":
            return assigns, pos
        elif c == ",":
            pos += 1
        elif c == "=":
            raise GroupError(f"line {_line_of(text, pos)}: \"=\" without a name in group &{group}")
        elif c.isalpha():
            m = _NAME.match(text, pos)
            j = m.end()
            while j < n and text[j] in " \t\r\n":
                j += 1
            if j >= n or text[j] != "=":
                raise GroupError(f"line {_line_of(text, pos)}: {m.group(0)} is not followed by \"=\"")
            j += 1
            while j < n and text[j] in " \t":
                j += 1
            vstart = j
            vend = _value_end(text, j, group)
            assigns.append((m.group(0).upper(), vstart, vend))
            pos = vend
        else:
            raise GroupError(f"line {_line_of(text, pos)}: a value where a name is due in group &{group}")


def _value_end(text, j, group):
    n = len(text)
    if j >= n or text[j] in "\r\n,/!&$":
        return j  # no value: a null value or the group's end
    if text[j] in "'\"":
        mark = text[j]
        k = j + 1
        while True:
            e = text.find(mark, k)
            if e < 0:
                raise GroupError(f"line {_line_of(text, j)}: a quoted value is never closed")
            if e + 1 < n and text[e + 1] == mark:
                k = e + 2
                continue
            return e + 1
    k = j
    while k < n and text[k] not in " \t\r\n,/!&$?":
        k += 1
    value = text[j:k]
    if re.fullmatch(r"\d+\*.*", value):
        raise GroupError(f"line {_line_of(text, j)}: a repeat count in group &{group}")
    return k


def update(text, group, values):
    """`text` with group `group` (upper case) setting each name of `values`
    (upper case name -> value text as it must stand in the file)."""
    if not text.strip():
        return new_group(group, values)
    after = _find_group(text, group)
    if after is None:
        sep = "" if text.endswith("\n") else "\n"
        return text + sep + new_group(group, values)
    if after < len(text) and text[after] not in " \t\r\n":
        raise GroupError(f"line {_line_of(text, after)}: group &{group} is not followed by a blank")
    assigns, end = _scan_group(text, after, group)
    pieces = []
    last = 0
    seen = set()
    for name, vstart, vend in assigns:
        if name in values:
            pieces.append(text[last:vstart])
            pieces.append(values[name])
            last = vend
            seen.add(name)
    missing = [name for name in values if name not in seen]
    head = text[last:end]
    line_start = text.rfind("\n", 0, end) + 1
    before_end = text[line_start:end]
    if missing:
        added = "".join(f"  {name} = {values[name]}\n" for name in missing)
        if before_end.strip() == "" and line_start >= last:
            # The end stands first on its line: the new lines go above it.
            pieces.append(text[last:line_start])
            pieces.append(added)
            pieces.append(text[line_start:])
            return "".join(pieces)
        pieces.append(head)
        pieces.append("\n" + added)
        pieces.append(text[end:])
        return "".join(pieces)
    pieces.append(text[last:])
    return "".join(pieces)


def new_group(group, values):
    lines = [f"&{group}"] + [f"  {name} = {value}" for name, value in values.items()] + ["/"]
    return "\n".join(lines) + "\n"


def read(text, group):
    """name -> value text of the group's last assignment of each name, or None
    when the file has no such group (for checks and for reading INFILE)."""
    after = _find_group(text, group)
    if after is None:
        return None
    assigns, _ = _scan_group(text, after, group)
    return {name: text[s:e] for name, s, e in assigns}


def text_of(value):
    """The text a value text stands for: quotes removed, doubled marks undone."""
    v = value.strip()
    if len(v) >= 2 and v[0] in "'\"" and v[-1] == v[0]:
        return v[1:-1].replace(v[0] * 2, v[0])
    return v
