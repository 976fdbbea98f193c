"""workspace-sim for the window benchmarks: writes the sandbox's workspace (the project, state
folder and home that window.sh exported) and, when live, keeps it changing until stopped."""
import os
import signal
import subprocess

from webdriver import wait_for


class Simulator:
    def __init__(self, binary, work):
        self.binary = binary
        self.out = os.path.join(work, "sim.out")
        self.proc = None

    def start(self, args, live=None):
        """Writes the workspace anew with these options; with `live` steps a second, returns once
        it is written and leaves the simulator changing it."""
        self.stop()
        cmd = [self.binary, "--project", os.environ["QUARNEL_PROJECT_DIR"], "--state",
               os.environ["QUARNEL_STATE_ROOT_OVERRIDE"], "--home", os.environ["HOME"]] + args
        if live is None:
            subprocess.run(cmd, check=True, timeout=300, stdout=subprocess.DEVNULL)
            return
        open(self.out, "w").close()
        self.proc = subprocess.Popen(cmd + ["--live", str(live)], stdout=open(self.out, "w"),
                                     stderr=subprocess.DEVNULL, start_new_session=True)
        wait_for("the simulated workspace", lambda: os.path.getsize(self.out) > 0 or self.proc.poll() is not None, 600)
        if self.proc.poll() is not None:
            raise SystemExit("workspace-sim stopped")

    def stop(self):
        if self.proc is not None:
            os.killpg(self.proc.pid, signal.SIGTERM)
            self.proc.wait(timeout=10)
            self.proc = None
