"""A probe agent (probe.py) in one of the lab's namespaces, driven one request at a time."""

import json
import os
import select
import subprocess
import sys

from .commands import LabError

PROBE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "probe.py")


class Agent:
    """A probe in a namespace, driven one request at a time."""

    def __init__(self, namespace):
        self.process = subprocess.Popen(["ip", "netns", "exec", namespace, sys.executable, PROBE],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                                        start_new_session=True)

    def __call__(self, op, **request):
        request["op"] = op
        self.process.stdin.write(json.dumps(request) + "\n")
        self.process.stdin.flush()
        bound = request.get("timeout", 0) + 5
        ready, _, _ = select.select([self.process.stdout], [], [], bound)
        if not ready:
            raise LabError(f"the probe did not answer {op} within {bound} s")
        answer = json.loads(self.process.stdout.readline())
        if "error" in answer:
            raise LabError(f"probe {op} {request}: {answer['error']}")
        return answer

    def close(self):
        self.process.stdin.close()
        try:
            self.process.wait(timeout=3)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
