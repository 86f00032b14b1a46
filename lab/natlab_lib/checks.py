"""Named checks for the lab's test rows: each prints "ok: WHAT" or "FAILED: WHAT"."""


class Checks:
    def __init__(self):
        self.failures = 0

    def check(self, what, holds):
        print(f"{'ok' if holds else 'FAILED'}: {what}", flush=True)
        if not holds:
            self.failures += 1
        return holds

    def nothing_left(self, leftover_namespaces, leftover_pids, seen_pids):
        self.check("every namespace of the run is gone"
                   + (f" (left: {' '.join(leftover_namespaces)})" if leftover_namespaces else ""),
                   not leftover_namespaces)
        self.check("every process of the run is gone"
                   + (f" (left: {' '.join(map(str, leftover_pids))})" if leftover_pids else ""),
                   not leftover_pids)
        self.check("the run recorded its processes", bool(seen_pids))

    def status(self):
        print(f"{self.failures} check(s) failed")
        return 0 if self.failures == 0 else 1
