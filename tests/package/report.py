"""The PASS/FAIL report of the package tests beside this file.

Each check prints one line, "PASS  name" or "FAIL  name" with what was seen below it; the end
is "N passed, M failed" and an exit status that is non-zero on any failure. The tests import it
by name: Python puts a script's own folder first on its path, so this works from any working
directory.
"""


class Abort(Exception):
    """A step failed in a way that the following steps cannot go on from."""


class Report:
    def __init__(self):
        self.passed = 0
        self.failed = 0

    def check(self, name, ok, detail=""):
        if ok:
            self.passed += 1
        else:
            self.failed += 1
        tail = "".join(f"\n      {line}" for line in str(detail).splitlines()) if not ok else ""
        print(f"{'PASS' if ok else 'FAIL'}  {name}{tail}", flush=True)
        return ok

    def same(self, name, got, want):
        return self.check(name, got == want, f"got  {got!r}\nwant {want!r}")

    def require(self, name, ok, detail=""):
        """A check that the following steps need: a failure raises Abort."""
        if not self.check(name, ok, detail):
            raise Abort("required: " + name)

    def summary(self):
        """Prints the totals; returns the exit status."""
        print(f"{self.passed} passed, {self.failed} failed", flush=True)
        return 1 if self.failed else 0
