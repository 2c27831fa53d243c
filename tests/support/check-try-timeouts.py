#!/usr/bin/python3
# check-try-timeouts.py FILE...: fails when a QTRY_*_WITH_TIMEOUT's time-out
# is an expression that the macro can split. Qt pastes the argument unbraced
# into "timeout < 350 ? timeout / 7 + 1 : 50", so "held ? 120000 : 600000"
# becomes one wait of 120 s before the condition is looked at again. Any
# operator below "<" at the top level is refused; a name, a number, a call or
# a parenthesised expression is fine.
import re, sys

MACRO = re.compile(r"\bQTRY_\w*WITH_TIMEOUT\s*\(")
SPLITTING = re.compile(r"[?=&|^<>!]")


def word_before(text, i):
    """The name or number that ends at i."""
    start = i
    while start > 0 and (text[start - 1].isalnum() or text[start - 1] in "_'"):
        start -= 1
    return text[start:i]


def code_of(text):
    """text with each comment, and the inside of each literal, made blank.
    Line breaks stay where they were, so lines still count."""
    out, i, n = [], 0, len(text)

    def blank(part):
        out.append(re.sub(r"[^\n]", " ", part))

    while i < n:
        c = text[i]
        if text.startswith("//", i):
            end = text.find("\n", i)
            end = n if end < 0 else end
            blank(text[i:end])
            i = end
        elif text.startswith("/*", i):
            end = text.find("*/", i + 2)
            end = n if end < 0 else end + 2
            blank(text[i:end])
            i = end
        elif c == '"' and word_before(text, i) in ("R", "u8R", "uR", "UR", "LR"):
            delimiter = text[i + 1 : text.find("(", i)]
            end = text.find(")" + delimiter + '"', i)
            end = n if end < 0 else end + len(delimiter) + 2
            out.append('"')
            blank(text[i + 1 : end - 1])
            out.append('"')
            i = end
        elif c == "'" and word_before(text, i)[:1].isdigit():
            out.append(c)  # a digit separator: 120'000
            i += 1
        elif c in "\"'":
            end = i + 1
            while end < n and text[end] != c and text[end] != "\n":
                end += 2 if text[end] == "\\" else 1
            out.append(c)
            blank(text[i + 1 : end])
            if end < n and text[end] == c:
                out.append(c)
                end += 1
            i = end
        else:
            out.append(c)
            i += 1
    return "".join(out)


def arguments(code, start):
    """The top-level arguments of the call whose "(" is at start, or None
    when the call is not closed."""
    args, depth, begin = [], 0, start + 1
    for i in range(start, len(code)):
        c = code[i]
        if c in "([{":
            depth += 1
        elif c in ")]}":
            depth -= 1
            if depth == 0:
                return args + [code[begin:i]]
        elif c == "," and depth == 1:
            args.append(code[begin:i])
            begin = i + 1
    return None


def top_level(expr):
    """expr with every bracketed part removed."""
    out, depth = [], 0
    for c in expr:
        if c in "([{":
            depth += 1
        elif c in ")]}":
            depth -= 1
        elif depth == 0:
            out.append(c)
    return "".join(out).replace("->", ".")


bad = []
for path in sys.argv[1:]:
    code = code_of(open(path, encoding="utf-8").read())
    for m in MACRO.finditer(code):
        line = code.count("\n", 0, m.start()) + 1
        args = arguments(code, m.end() - 1)
        if args is None:
            bad.append("%s:%d: the call is not closed" % (path, line))
        elif SPLITTING.search(top_level(args[-1])):
            bad.append("%s:%d: time-out %r can be split by the macro; name it or put it in parentheses"
                       % (path, line, " ".join(args[-1].split())))
for b in bad:
    print(b)
sys.exit(1 if bad else 0)
