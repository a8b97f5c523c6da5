#!/usr/bin/env python3
"""The README's commands, run as written against an instance that scripts/run-instance starts.

usage: readme_test.py SOURCE_DIR BUILD_DIR

run-instance (what `make run` runs) makes a fresh instance in a temporary folder, on the free
ports the test chooses through MERROWTIDE_SMTP_PORT and MERROWTIDE_POP3_PORT, and starts both
servers as the instance's services. Then every fenced block of the README marked
`sh` runs in order, in a shell that has MERROWTIDE_ROOT and nothing of the instance besides (no
ODBCSYSINI or ODBCINI), from the folder that holds the instance as ".instance" - as a reader runs
them from the clone's folder. Each block must end with status 0.

Beyond that:
  - the mailbox the README reads holds the message its SendMail block sent;
  - the administration program, started offscreen, opens the instance's database;
  - the monitor, started offscreen, connects to the list server, and, once the gateway has been
    restarted on the address the README gives it, to the list server of "another computer"
    through the gateway;
  - both services run, and stop and start through the instance's service manager (as the
    administration program's Service page does), and "-remove" removes a stopped one;
  - Ctrl-C (SIGINT) stops run-instance and both servers.
A fenced block that names a program of the instance but is not marked `sh` fails the test: every
such command is run, so none can drift.
"""
import ctypes
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

SOURCE, BUILD = sys.argv[1], sys.argv[2]
sys.path.insert(0, os.path.join(SOURCE, "testing"))
from test_ports import PortBlock  # noqa: E402
INSTANCE_PROGRAM = "$MERROWTIDE_ROOT/usr/bin/"
GUI_PROGRAMS = ("MerrowtideSetup", "MerrowtideMonitor")
BOUND = 60  # seconds, only to stop a hang: nothing here should take more than a few


def fail(text):
    print("FAIL: " + text, file=sys.stderr)
    sys.exit(1)


def readme_blocks():
    """The fenced blocks of the README as (info, text), in order."""
    blocks, info, lines, indent = [], None, [], ""
    with open(os.path.join(SOURCE, "README.md"), encoding="utf-8") as readme:
        for line in readme:
            fence = re.match(r"^(\s*)```(\S*)\s*$", line)
            if fence and info is None:
                indent, info, lines = fence.group(1), fence.group(2), []
            elif fence:
                blocks.append((info, "".join(lines)))
                info = None
            elif info is not None:
                # A block inside a list item is indented as deep as its fence.
                lines.append(line[len(indent):] if line.startswith(indent) else line)
    return blocks


class Instance:
    """run-instance in a session of its own, its output collected by a thread."""

    def __init__(self, folder):
        self.folder = folder
        self.root = os.path.join(folder, ".instance")
        self.env = {"PATH": "/usr/bin:/bin", "HOME": os.path.join(folder, "home"), "LANG": "C.UTF-8",
                    "MERROWTIDE_ROOT": self.root}
        os.makedirs(self.env["HOME"])
        self.output = []
        self.started = threading.Event()
        # The mail server's ports are this test's own, where no client socket can hold them.
        self.ports = PortBlock()
        self.smtp_port, self.pop3_port = self.ports.take(), self.ports.take()
        run_env = dict(self.env, MERROWTIDE_SMTP_PORT=str(self.smtp_port),
                       MERROWTIDE_POP3_PORT=str(self.pop3_port))
        self.process = subprocess.Popen([os.path.join(SOURCE, "scripts/run-instance"), BUILD], cwd=folder,
                                        env=run_env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                        text=True, errors="replace", start_new_session=True)
        threading.Thread(target=self._collect, daemon=True).start()

    def _collect(self):
        for line in self.process.stdout:
            self.output.append(line)
            if "Ctrl-C stops both servers." in line:
                self.started.set()

    def text(self):
        return "".join(self.output)

    def logs(self):
        """The ends of the servers' own logs, to tell why a stop took too long."""
        out = ""
        storage = os.path.join(self.root, "var/spool/merrowtide")
        for name in ("merrowtide.log", "smtp.log"):
            try:
                with open(os.path.join(storage, name), errors="replace") as f:
                    out += "--- %s (end)\n%s" % (name, "".join(f.readlines()[-40:]))
            except OSError as e:
                out += "--- %s: %s\n" % (name, e)
        return out

    def interrupt(self):
        if self.process.poll() is None:
            os.killpg(self.process.pid, signal.SIGINT)
        try:
            return self.process.wait(BOUND)
        except subprocess.TimeoutExpired:
            os.killpg(self.process.pid, signal.SIGKILL)
            return None

    def service_pid(self, name):
        try:
            with open(os.path.join(self.root, "run", name + ".pid")) as f:
                pid = int(f.read().split()[0])
            os.kill(pid, 0)
            return pid
        except (OSError, ValueError, IndexError):
            return 0

    def service(self, function, name):
        """An export of the installer library, called in a process of the instance."""
        code = ("import ctypes, sys\n"
                "print(getattr(ctypes.CDLL(sys.argv[1]), sys.argv[2])(sys.argv[3].encode()))\n")
        run = subprocess.run([sys.executable, "-c", code, os.path.join(BUILD, "install/instaid/libinstaid.so"),
                              function, name], env=self.env, capture_output=True, text=True, timeout=BOUND * 2)
        return int(run.stdout.strip() or "0")


def threads_of(pid):
    """Where each thread of a process that would not end is waiting (gdb where there is one)."""
    if not pid or not os.path.exists("/proc/%d" % pid):
        return ""
    if shutil.which("gdb"):
        run = subprocess.run(["gdb", "-p", str(pid), "-batch", "-ex", "thread apply all bt 12"],
                             capture_output=True, text=True, errors="replace", timeout=BOUND)
        return "--- threads of %d\n%s" % (pid, run.stdout[-12000:])
    out = "--- threads of %d\n" % pid
    for tid in sorted(os.listdir("/proc/%d/task" % pid)):
        try:
            with open("/proc/%d/task/%s/wchan" % (pid, tid)) as f:
                out += "%s %s\n" % (tid, f.read())
        except OSError:
            pass
    return out


def wait_for(condition, seconds=BOUND):
    end = time.time() + seconds
    while time.time() < end:
        if condition():
            return True
        time.sleep(0.1)
    return False


def sockets_of(pid):
    try:
        return sum(1 for fd in os.listdir("/proc/%d/fd" % pid)
                   if os.readlink("/proc/%d/fd/%s" % (pid, fd)).startswith("socket:"))
    except OSError:
        return 0


def opens_file(pid, path):
    try:
        return any(os.readlink("/proc/%d/fd/%s" % (pid, fd)) == path for fd in os.listdir("/proc/%d/fd" % pid))
    except OSError:
        return False


def run_gui(instance, block, program):
    """Starts a window program offscreen as the block says, checks it reached the instance, ends it."""
    env = dict(instance.env, QT_QPA_PLATFORM="offscreen")
    before = sockets_of(instance.service_pid("Merrowtide"))
    process = subprocess.Popen(["bash", "-c", "exec " + block.strip()], cwd=instance.folder, env=env,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        if program == "MerrowtideSetup":
            with open(os.path.join(instance.root, "etc/merrowtide/odbc.ini")) as ini:
                database = re.search(r"^Database\s*=\s*(.+)$", ini.read(), re.M).group(1).strip()
            reached = wait_for(lambda: opens_file(process.pid, database))
            what = "opened the instance's database " + database
        else:
            server = instance.service_pid("Merrowtide")
            reached = wait_for(lambda: sockets_of(server) > before)
            what = "connected to the list server"
        if not reached or process.poll() is not None:
            fail("%s has not %s (exit status %s)" % (program, what, process.poll()))
        print("%s %s" % (program, what))
    finally:
        process.terminate()
        try:
            process.wait(BOUND)
        except subprocess.TimeoutExpired:
            process.kill()


def main():
    # The instance must get Ctrl-C as a terminal gives it. Started from a background job (a CI
    # runner's, a script's "&"), this test inherits SIGINT ignored, its children would too, and a
    # shell cannot trap a signal that was ignored when it started. A handler is reset for children.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    blocks = readme_blocks()
    runnable = [text for info, text in blocks if info == "sh"]
    for info, text in blocks:
        if info != "sh" and INSTANCE_PROGRAM in text:
            fail("a README block that uses the instance is not marked sh, so it is never run:\n" + text)
    if not runnable:
        fail("the README has no sh blocks")

    folder = tempfile.mkdtemp(prefix="merrowtide-readme-")
    instance = Instance(folder)
    try:
        if not instance.started.wait(BOUND * 3):
            fail("run-instance did not start the system:\n" + instance.text())
        for name in ("Merrowtide", "MerrowtideSMTP", "merrowtide-gateway"):
            if instance.service(function="GetNTServiceStatus", name=name) != 4:
                fail("the service %s does not run:\n%s" % (name, instance.text()))
        if "SMTP 127.0.0.1:%d, POP3 127.0.0.1:%d" % (instance.smtp_port, instance.pop3_port) not in instance.text():
            fail("run-instance did not take the ports it was given:\n" + instance.text())

        outputs = []
        for block in runnable:
            gui = next((p for p in GUI_PROGRAMS if block.strip() == '"%s%s"' % (INSTANCE_PROGRAM, p)), None)
            if gui:
                run_gui(instance, block, gui)
                continue
            run = subprocess.run(["bash", "-euo", "pipefail", "-c", block], cwd=folder, env=instance.env,
                                 capture_output=True, text=True, errors="replace", timeout=BOUND)
            print("$ " + block.strip().replace("\n", "\n  ") + "\n" + run.stdout)
            if run.returncode != 0:
                fail("exit status %d of\n%s\n%s" % (run.returncode, block, run.stderr))
            outputs.append(run.stdout)
        if not any("Subject: Hello from SendMail" in out for out in outputs):
            fail("the mailbox does not hold the message sent with SendMail")
        if not any("Subject: Hello again" in out for out in outputs):
            fail("the mailbox does not hold the message sent with SendMail through the server written")

        # The monitor on "another computer" as the README sets it up: stopping the gateway stops
        # the servers that require it; started again, the gateway listens where the README says
        # and the monitor reaches the list server through it.
        if instance.service(function="StopNTService", name="merrowtide-gateway") == 0 or not wait_for(
                lambda: all(instance.service(function="GetNTServiceStatus", name=n) == 1
                            for n in ("Merrowtide", "MerrowtideSMTP", "merrowtide-gateway"))):
            fail("stopping the gateway did not stop the services that require it")
        for name in ("MerrowtideSMTP", "Merrowtide"):
            if instance.service(function="StartNTService", name=name) == 0:
                fail("the service %s would not start again:\n%s" % (name, instance.text()))
        with open(os.path.join(instance.root, "run/merrowtide-gateway.out"), errors="replace") as out:
            if "listening on 127.0.0.1:4100" not in out.read():
                fail("the gateway does not listen where the README says")
        run_gui(instance, '"%sMerrowtideMonitor"' % INSTANCE_PROGRAM, "MerrowtideMonitor")

        # The services as the Service page sees and drives them: through the instance's manager.
        if instance.service(function="StopNTService", name="Merrowtide") == 0:
            fail("the list server's service would not stop")
        if not wait_for(lambda: instance.service(function="GetNTServiceStatus", name="Merrowtide") == 1):
            fail("the list server's service did not stop")
        if instance.service(function="StartNTService", name="Merrowtide") == 0:
            fail("the list server's service would not start again:\n" + instance.text())
        # A stopped service is removed with -remove (a running program ends a second copy of
        # itself at once, switches and all, as it always did).
        mail_server = instance.service_pid("MerrowtideSMTP")
        if instance.service(function="StopNTService", name="MerrowtideSMTP") == 0 or \
                not wait_for(lambda: not os.path.exists("/proc/%d" % mail_server)):
            fail("the mail server's service did not stop")
        remove = subprocess.run([os.path.join(instance.root, "usr/bin/merrowtide-smtp"), "-remove"],
                                env=instance.env, capture_output=True, text=True, timeout=BOUND)
        if remove.returncode != 0 or instance.service(function="GetNTServiceStatus", name="MerrowtideSMTP") != -1:
            fail("merrowtide-smtp -remove left the service installed: %d %s" % (remove.returncode, remove.stderr))

        # Ctrl-C ends run-instance and the list server.
        list_server = instance.service_pid("Merrowtide")
        status = instance.interrupt()
        if status is None or not wait_for(lambda: not os.path.exists("/proc/%d" % list_server), 10):
            fail("Ctrl-C did not stop the system (run-instance %s, list server %s):\n%s%s%s" %
                 ("ended" if status is not None else "still running",
                  "still running" if os.path.exists("/proc/%d" % list_server) else "ended",
                  instance.text(), instance.logs(), threads_of(list_server)))
        print("readme: ok")
    finally:
        instance.interrupt()
        for name in ("Merrowtide", "MerrowtideSMTP", "merrowtide-gateway"):
            pid = instance.service_pid(name)
            if pid:
                os.kill(pid, signal.SIGKILL)
        shutil.rmtree(folder, ignore_errors=True)


main()
