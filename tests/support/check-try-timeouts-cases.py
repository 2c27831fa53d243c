#!/usr/bin/python3
# The check of the tests' QTRY time-outs (check-try-timeouts.py), run as
# CTest runs it, on one small source per case: what it refuses, what it lets
# through, and that it says where.
import os, subprocess, sys, tempfile, unittest

CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "check-try-timeouts.py")

# (case, source, the time-out refused, or None when it is let through)
CASES = [
    ("a ternary", "QTRY_VERIFY_WITH_TIMEOUT(x, held ? 1 : 2);", "held ? 1 : 2"),
    ("an or", "QTRY_VERIFY_WITH_TIMEOUT(x, a || b);", "a || b"),
    ("a bitwise or", "QTRY_VERIFY_WITH_TIMEOUT(x, a | b);", "a | b"),
    ("an and", "QTRY_VERIFY_WITH_TIMEOUT(x, a && b);", "a && b"),
    ("a bitwise and", "QTRY_VERIFY_WITH_TIMEOUT(x, a & b);", "a & b"),
    ("an exclusive or", "QTRY_VERIFY_WITH_TIMEOUT(x, a ^ b);", "a ^ b"),
    ("an assignment", "QTRY_VERIFY_WITH_TIMEOUT(x, t = 5);", "t = 5"),
    ("a comparison", "QTRY_VERIFY_WITH_TIMEOUT(x, a < b);", "a < b"),
    ("the last of three", "QTRY_COMPARE_WITH_TIMEOUT(f(a, b), c, held ? 1 : 2);", "held ? 1 : 2"),
    ("a ternary in a call after a comma", "QTRY_VERIFY_WITH_TIMEOUT(x, bound(3, held ? 1 : 2));", None),
    ("a comma in the call of the condition", "QTRY_VERIFY_WITH_TIMEOUT(f(a, held ? 1 : 2), 100);", None),
    ("a name", "QTRY_VERIFY_WITH_TIMEOUT(x, kBoundMs);", None),
    ("a number", "QTRY_VERIFY_WITH_TIMEOUT(x, 120000);", None),
    ("a number with separators", "QTRY_COMPARE_WITH_TIMEOUT(n, 1'000, held ? 1 : 2);", "held ? 1 : 2"),
    ("a sum", "QTRY_VERIFY_WITH_TIMEOUT(x, 2 * kSecond + 5);", None),
    ("a call", "QTRY_VERIFY_WITH_TIMEOUT(x, bound(held));", None),
    ("a parenthesised ternary", "QTRY_VERIFY_WITH_TIMEOUT(x, (held ? 1 : 2));", None),
    ("a member through a pointer", "QTRY_VERIFY_WITH_TIMEOUT(x, p->timeoutMs);", None),
    ("a ternary after a message with an escaped quote",
     'QTRY_VERIFY2_WITH_TIMEOUT(x, "a \\" b, c", held ? 1 : 2);', "held ? 1 : 2"),
    ("a ternary after a quote as a character",
     "QTRY_VERIFY2_WITH_TIMEOUT(s.contains('\"'), \"m\", held ? 1 : 2);", "held ? 1 : 2"),
    ("a ternary after an escaped apostrophe",
     "QTRY_VERIFY2_WITH_TIMEOUT(s.contains('\\''), \"m\", held ? 1 : 2);", "held ? 1 : 2"),
    ("a ternary after a comment with an apostrophe",
     "QTRY_VERIFY_WITH_TIMEOUT(x, // don't wait long\n                         held ? 1 : 2);", "held ? 1 : 2"),
    ("a ternary after a block comment with an apostrophe",
     "QTRY_VERIFY_WITH_TIMEOUT(x, /* don't */ held ? 1 : 2);", "held ? 1 : 2"),
    ("a ternary in a comment only", "QTRY_VERIFY_WITH_TIMEOUT(x, kBound /* held ? 1 : 2 */);", None),
    ("a ternary after a raw string with quotes",
     'QTRY_VERIFY2_WITH_TIMEOUT(x, R"(say "a, b)", held ? 1 : 2);', "held ? 1 : 2"),
    ("a comma and a ternary in a message", 'QTRY_VERIFY2_WITH_TIMEOUT(x, "a, b ? c : d", 100);', None),
]


def check(source):
    """What the check prints and its exit status, on source as one file."""
    with tempfile.NamedTemporaryFile("w", suffix=".cpp") as f:
        f.write(source)
        f.flush()
        done = subprocess.run([sys.executable, CHECK, f.name], capture_output=True, text=True)
        return done.stdout.replace(f.name, "FILE"), done.returncode


class CheckTryTimeouts(unittest.TestCase):
    def test_cases(self):
        for name, source, refused in CASES:
            with self.subTest(name):
                out, status = check("void f()\n{\n    " + source + "\n}\n")
                if refused is None:
                    self.assertEqual((out, status), ("", 0))
                else:
                    self.assertEqual(status, 1)
                    self.assertIn("FILE:3: time-out %r can be split by the macro" % refused, out)

    def test_each_refusal_is_named(self):
        out, status = check("QTRY_VERIFY_WITH_TIMEOUT(x, a ? 1 : 2);\nQTRY_VERIFY_WITH_TIMEOUT(x, 5);\n"
                            "QTRY_VERIFY_WITH_TIMEOUT(x, a || b);\n")
        self.assertEqual(status, 1)
        self.assertEqual([line.split(": time-out")[0] for line in out.splitlines()], ["FILE:1", "FILE:3"])

    def test_an_unclosed_call_is_refused(self):
        self.assertEqual(check("QTRY_VERIFY_WITH_TIMEOUT(x, 5;\n"), ("FILE:1: the call is not closed\n", 1))


if __name__ == "__main__":
    unittest.main()
