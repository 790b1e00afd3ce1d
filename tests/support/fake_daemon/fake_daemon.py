#!/usr/bin/python3
# A scripted slicing daemon for the agent's tests, chosen with VANTREL_DAEMON_PATH. The script
# is picked by FAKE_DAEMON_MODE:
#   stderr_exit    writes two lines on standard error and exits before READY
#   refuse_hello   answers the hello with an error
#   no_objects     imports nothing
#   bare_failed    ends the slice with a SliceFailed event without an error text
#   close_mid      closes the connection after accepting the slice
#   slow           accepts the slice, prints "slice accepted" and never finishes it (for cancels)
#   silent_hello   takes the connection and never answers the hello
#   ping_hello     sends a ping before it answers the hello
#   ping_silent    sends a ping in place of the hello answer and then nothing
#   pong_silent    sends a pong in place of the hello answer and then nothing
#   complete       completes every slice at once, its G-code ("; fake G-code") in a file of
#                  its own under TMPDIR
#   swap_then_complete
#                  once the slice is asked for, swaps the link FAKE_DAEMON_SWAP names, then
#                  completes the slice; its export writes "; fake G-code" at dest_path as the
#                  real daemon does (a temporary name beside it, then a rename)
#   swap_then_read once the import is asked for, swaps the link FAKE_DAEMON_SWAP names, then
#                  refuses the import with "read: " and what it read at source_path
#   export_hold    completes every slice as the real daemon does, its G-code in the user's slice
#                  folder (job-<id>.gcode); its export writes the first half of the G-code into
#                  a temporary beside dest_path, makes the file FAKE_DAEMON_MARK and never
#                  answers (for a kill during the export)
#   export_gate    completes every slice so too; its export is written whole (a temporary name
#                  beside dest_path, then a rename), the file FAKE_DAEMON_MARK made, and the
#                  answer waits until the FIFO FAKE_DAEMON_GATE is opened for writing
# Every mode ends when the agent that started it dies, as the real daemon does.
# FAKE_DAEMON_SWAP is "<link>|<target>": <link> is made (or replaced by) a symbolic link to
# <target>, in one rename, at the moment the agent has already judged the paths.
# It listens on 127.0.0.1 only.
import asyncio
import ctypes
import json
import os
import secrets
import signal
import sys
import tempfile

import websockets

MODE = os.environ.get("FAKE_DAEMON_MODE", "")


def swap_link():
    link, target = os.environ["FAKE_DAEMON_SWAP"].split("|")
    fresh = link + ".swap"
    os.symlink(target, fresh)
    os.replace(fresh, link)


GCODE = "; fake G-code\nG28\nG1 X10 Y10\n"
# A job id as the real daemon's are, so that its G-code has a slice output's name.
SLICE_JOB = "01J0FAKEDAEMN0000000000000"


def slice_folder_output():
    folder = os.path.join(os.environ.get("TMPDIR", "/tmp"), f"vantrel-slicer-{os.geteuid()}")
    os.makedirs(folder, mode=0o700, exist_ok=True)
    path = os.path.join(folder, f"job-{SLICE_JOB}.gcode")
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    with os.fdopen(fd, "w") as f:
        f.write(GCODE)
    return path


def mark():
    with open(os.environ["FAKE_DAEMON_MARK"], "w"):
        pass


def write_through(dest, text):
    temp = os.path.join(os.path.dirname(dest), ".export.tmp")
    with open(temp, "w") as f:
        f.write(text)
    os.replace(temp, dest)


async def serve(ws, token):
    if MODE == "silent_hello":
        await asyncio.Future()
    async for text in ws:
        msg = json.loads(text)
        mid = msg.get("id")
        method = msg.get("method")
        params = msg.get("params") or {}

        async def reply(result=None, error=None):
            out = {"jsonrpc": "2.0", "id": mid}
            if error is not None:
                out["error"] = error
            else:
                out["result"] = result if result is not None else {}
            await ws.send(json.dumps(out))

        if method == "hello":
            if MODE == "ping_hello":
                await ws.ping(b"hi")
            if MODE == "ping_silent":
                await ws.ping(b"hi")
                await asyncio.Future()
            if MODE == "pong_silent":
                await ws.pong(b"hey")
                await asyncio.Future()
            if MODE == "refuse_hello":
                await reply(error={"code": -32001, "message": "scripted refusal"})
                continue
            if params.get("token") != token:
                await reply(error={"code": -32001, "message": "invalid token"})
                return
            await reply({"ok": True})
        elif method == "object.import_local":
            if MODE == "swap_then_read":
                swap_link()
                with open(params["source_path"], errors="replace") as f:
                    seen = f.read()
                await reply(error={"code": -32000, "message": "read: " + seen})
                continue
            await reply({"object_ids": [] if MODE == "no_objects" else ["o1"]})
        elif method == "slice.request" and MODE in ("export_hold", "export_gate"):
            await reply({"job_id": SLICE_JOB})
            ev = {"event": {"job_id": SLICE_JOB, "type": "SliceCompleted",
                            "gcode_path": slice_folder_output(), "total_layers": 1,
                            "suggested_filename": "m.gcode", "warnings": []}}
            await ws.send(json.dumps({"jsonrpc": "2.0", "method": "events.event", "params": ev}))
        elif method == "project.export_gcode" and MODE == "export_hold":
            temp = os.path.join(os.path.dirname(params["dest_path"]), ".export.tmp")
            with open(temp, "w") as f:
                f.write(GCODE[: len(GCODE) // 2])
            mark()
            await asyncio.Future()
        elif method == "project.export_gcode" and MODE == "export_gate":
            write_through(params["dest_path"], GCODE)
            mark()
            # Opening a FIFO for reading waits for its writer: the test's word to go on.
            os.close(os.open(os.environ["FAKE_DAEMON_GATE"], os.O_RDONLY))
            await reply({"dest_path": params["dest_path"]})
        elif method == "slice.request":
            await reply({"job_id": "fake-job"})
            if MODE == "bare_failed":
                ev = {"event": {"job_id": "fake-job", "type": "SliceFailed"}}
                await ws.send(json.dumps({"jsonrpc": "2.0", "method": "events.event", "params": ev}))
            elif MODE == "slow":
                print("slice accepted", flush=True)
            elif MODE == "close_mid":
                await ws.close()
                return
            elif MODE == "complete":
                fd, gcode = tempfile.mkstemp(prefix="fake-job-", suffix=".gcode")
                with os.fdopen(fd, "w") as f:
                    f.write("; fake G-code\nG28\n")
                ev = {"event": {"job_id": "fake-job", "type": "SliceCompleted",
                                "gcode_path": gcode, "total_layers": 1,
                                "suggested_filename": "box.gcode", "warnings": []}}
                await ws.send(json.dumps({"jsonrpc": "2.0", "method": "events.event", "params": ev}))
            elif MODE == "swap_then_complete":
                swap_link()
                ev = {"event": {"job_id": "fake-job", "type": "SliceCompleted",
                                "gcode_path": "/nonexistent/fake-job.gcode", "total_layers": 1,
                                "suggested_filename": "m.gcode", "warnings": []}}
                await ws.send(json.dumps({"jsonrpc": "2.0", "method": "events.event", "params": ev}))
        elif method == "project.export_gcode":
            write_through(params["dest_path"], "; fake G-code\n")
            await reply({"dest_path": params["dest_path"]})
        else:
            await reply({})


async def main():
    # PR_SET_PDEATHSIG: SIGTERM when the agent dies.
    ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGTERM)
    token = secrets.token_hex(32)
    if MODE == "stderr_exit":
        print("engine missing", file=sys.stderr, flush=True)
        print("giving up", file=sys.stderr, flush=True)
        sys.exit(3)
    # No keep-alive pings: a daemon that is meant to be silent must send nothing at all, and a
    # ping before the hello answer fails the agent's handshake.
    server = await websockets.serve(lambda ws, *rest: serve(ws, token), "127.0.0.1", 0,
                                    ping_interval=None)
    port = server.sockets[0].getsockname()[1]
    print(f"READY port={port} token={token}", flush=True)
    await asyncio.Future()


if __name__ == "__main__":
    asyncio.run(main())
