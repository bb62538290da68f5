#!/usr/bin/env python3
"""The demo beamline: a private configuration database, every simulator, zel
(one process per instance) and a scripted KORS session through zel-kors.

Run through scripts/demo, which installs what is missing and builds first.
Everything it makes goes into the output folder (./demo-output by default):
images, PNG previews, and the log of every process.  Every process it starts
is stopped when it ends, also on Ctrl-C.
"""

from __future__ import annotations

import argparse
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time
from dataclasses import dataclass, field
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
BIN = ROOT / "build" / "bin"
IS_ROOT = os.geteuid() == 0


def free_port(address: str = "127.0.0.1") -> int:
    with socket.socket() as s:
        s.bind((address, 0))
        return s.getsockname()[1]


def regex_text(value: str) -> str:
    """Text as a literal in a zel-kors expect pattern (ECMAScript syntax)."""
    return re.sub(r"([.^$|()\[\]{}*+?\\])", r"\\\1", value)


def sql_text(value: str) -> str:
    return "'" + value.replace("\\", "\\\\").replace("'", "\\'") + "'"


@dataclass
class Step:
    name: str
    seconds: float = 0.0
    ok: bool = False
    detail: str = ""


@dataclass
class Demo:
    output: Path
    interactive: bool
    verbose: bool
    processes: list = field(default_factory=list)
    steps: list = field(default_factory=list)
    db_dir: Path | None = None
    environment: dict = field(default_factory=dict)

    # ------------------------------------------------------------ output
    def say(self, text: str) -> None:
        print(text, flush=True)

    def begin(self, name: str) -> Step:
        step = Step(name)
        self.steps.append(step)
        step.started = time.monotonic()  # type: ignore[attr-defined]
        print(f"[{len(self.steps):2d}] {name} ...", end="", flush=True)
        return step

    def end(self, step: Step, ok: bool = True, detail: str = "") -> None:
        step.seconds = time.monotonic() - step.started  # type: ignore[attr-defined]
        step.ok = ok
        step.detail = detail
        mark = "ok" if ok else "FAILED"
        extra = f"  {detail}" if detail else ""
        print(f" {mark} ({step.seconds:.1f} s){extra}", flush=True)

    # --------------------------------------------------------- processes
    def start(self, name: str, argv: list[str], env: dict | None = None) -> subprocess.Popen:
        log = open(self.output / "logs" / f"{name}.log", "wb")
        full_env = dict(os.environ)
        full_env.update(self.environment)
        if env:
            full_env.update(env)
        process = subprocess.Popen(argv, stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                   env=full_env, start_new_session=True)
        process.demo_name = name  # type: ignore[attr-defined]
        self.processes.append(process)
        return process

    def first_line(self, name: str, timeout: float = 10.0) -> str:
        """The first line a started process wrote to its log (simulators print their ports there)."""
        path = self.output / "logs" / f"{name}.log"
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            text = path.read_text(errors="replace") if path.exists() else ""
            if "\n" in text:
                return text.split("\n", 1)[0]
            time.sleep(0.05)
        raise RuntimeError(f"{name} printed nothing within {timeout} s")

    def stop_all(self) -> None:
        for process in reversed(self.processes):
            if process.poll() is None:
                try:
                    os.killpg(process.pid, signal.SIGTERM)
                except ProcessLookupError:
                    pass
        deadline = time.monotonic() + 5
        for process in self.processes:
            try:
                process.wait(max(0.0, deadline - time.monotonic()))
            except subprocess.TimeoutExpired:
                try:
                    os.killpg(process.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
                process.wait()
        self.processes.clear()
        if self.db_dir is not None:
            subprocess.run([str(ROOT / "scripts" / "mariadb-fixture"), "stop", str(self.db_dir)],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            self.db_dir = None

    # ---------------------------------------------------------- database
    def start_database(self) -> None:
        self.db_dir = self.output / "run" / "db"
        if self.db_dir.exists():
            subprocess.run([str(ROOT / "scripts" / "mariadb-fixture"), "stop", str(self.db_dir)],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            shutil.rmtree(self.db_dir)
        result = subprocess.run([str(ROOT / "scripts" / "mariadb-fixture"), "start", str(self.db_dir)],
                                capture_output=True, text=True)
        if result.returncode != 0:
            raise RuntimeError("the configuration database did not start:\n" + result.stderr)
        for line in result.stdout.splitlines():
            key, _, value = line.partition("=")
            if key.startswith("ZEL_DB_") and key != "ZEL_DB_ADMIN_USER":
                self.environment[key] = value

    def sql(self, text: str) -> None:
        result = subprocess.run([str(ROOT / "scripts" / "mariadb-fixture"), "sql", str(self.db_dir)],
                                input=text, capture_output=True, text=True)
        if result.returncode != 0:
            raise RuntimeError("loading the demo configuration failed:\n" + result.stderr)


# ------------------------------------------------------------------ the beamline
# One zel process per instance.  Every detector offers KORS the same operation
# names (detector_collect_image, ...), so each detector has an instance of its
# own: bl_demo (two motion controllers, the serial monochromator encoder and the
# Quantum 4), bl_q315, bl_q210 and bl_mar345 (the image plate with its base).
INSTANCES = ["bl_demo", "bl_q315", "bl_q210", "bl_mar345"]

MOTORS = [
    # controller, name, axis, type, scale (counts per unit), speed (counts/s),
    # acceleration time (ms)
    (1, "gonio_phi", "A", "stepper", 1000.0, 60000, 200),
    (1, "sample_x", "B", "stepper", 2000.0, 20000, 200),
    (1, "sample_y", "C", "stepper", 2000.0, 20000, 200),
    (1, "detector_z", "D", "dc", 500.0, 25000, 250),
    (2, "table_vert", "A", "dc", 4000.0, 40000, 300),
    (2, "table_horiz", "B", "stepper", 4000.0, 40000, 300),
    (2, "slit_gap", "C", "stepper", 10000.0, 50000, 300),
]
SHUTTERS = [(1, "shutter", 1), (2, "fluor_shutter", 2)]
ENCODERS = [(1, "enc_phi", 0, 1000.0), (2, "enc_table", 1, 4000.0)]


@dataclass
class Layout:
    """Where every simulated piece of equipment listens."""
    galil_hosts: tuple = ("127.0.0.2", "127.0.0.3")
    galil_port: int = 23
    serial_host: str = "127.0.0.4"
    serial_command_base: int = 965
    serial_data_base: int = 949
    serial_port_number: int = 1
    kors_ports: dict = field(default_factory=dict)  # instance -> KORS port
    # Modular detectors: model -> (host, command port, data port base); the
    # ports each simulator really took (command port, [data ports]) once started.
    qmod_listen: dict = field(default_factory=lambda: {315: ("127.0.0.5", 8045, 8046), 210: ("127.0.0.6", 8045, 8046)})
    qmod_ports: dict = field(default_factory=dict)
    # The Quantum 4: host, command port, data port (the ports it really took once started).
    q4_listen: tuple = ("127.0.0.7", 8041, 8042)
    q4_ports: tuple = (0, 0)


def choose_layout() -> Layout:
    layout = Layout()
    if not IS_ROOT:
        # Ports below 1024 need root: take free ports and tell zel through its settings.
        layout.galil_port = free_port(layout.galil_hosts[0])
        layout.serial_command_base = free_port(layout.serial_host) - layout.serial_port_number
        layout.serial_data_base = free_port(layout.serial_host) - layout.serial_port_number
        # The detector tables carry every host and port: the simulators take free ones.
        layout.qmod_listen = {model: (host, 0, 0) for model, (host, _, _) in layout.qmod_listen.items()}
        layout.q4_listen = (layout.q4_listen[0], 0, 0)
    layout.kors_ports = {instance: free_port() for instance in INSTANCES}
    return layout


def configuration_sql(demo: Demo, layout: Layout) -> str:
    host = socket.gethostname()
    program = (ROOT / "sim" / "galil" / "beamline_program.dmc").read_text()
    run = demo.output / "run"
    rows = ["USE beamline_configuration;"]
    # Each instance serves its own beamline entry, so each has its own KORS.
    for number, instance in enumerate(INSTANCES, start=1):
        rows += [
            f"INSERT INTO Beamlines (id, Name) VALUES ({number}, 'BL-DEMO-{number}');",
            f"INSERT INTO KORS (BeamlineID, HostName, ListeningPort) VALUES ({number}, '127.0.0.1',"
            f" '{layout.kors_ports[instance]}');",
            "INSERT INTO ZEL (id, HostName, InstanceName, BeamlineID, LocalDatabaseFileName, AutoFlushPeriod,"
            f" DevicePollPeriod, WatchdogKickPeriod, privateNode) VALUES ({number}, {sql_text(host)}, '{instance}',"
            f" {number}, {sql_text(str(run / (instance + '.devices')))}, 1000, 100, 1000, '127.0.0.1');",
        ]
    rows.append(f"INSERT INTO galil_scripts (id, Name, script) VALUES (1, 'beamline', {sql_text(program)});")
    for controller, galil_host in zip((1, 2), layout.galil_hosts):
        rows.append(f"INSERT INTO Controllers (id, ZEL_ID, Name) VALUES ({controller}, 1, 'galil{controller}');")
        rows.append(f"INSERT INTO dmc21x0 (ControllerID, hostname, scriptID) VALUES ({controller}, '{galil_host}', 1);")
    for controller, name, axis, kind, scale, speed, acceleration in MOTORS:
        # Servo axes carry their PID gains: derivative, proportional, integrator, independent time.
        gains = "64, 6, 2, 0" if kind == "dc" else "NULL, NULL, NULL, NULL"
        rows.append("INSERT INTO Motors (controllerID, name, controller_axis, type, scale_factor, speed, acceleration,"
                    " reverse_enabled, lock_enabled, PID_derivative, PID_proportional, PID_integrator,"
                    f" PID_independent_time) VALUES ({controller}, '{name}', '{axis}', '{kind}', {scale},"
                    f" {speed}, {acceleration}, '0', '0', {gains});")
    for controller, name, channel in SHUTTERS:
        rows.append("INSERT INTO Shutters (ControllerID, name, channel, low_voltage_is, shutdown_state)"
                    f" VALUES ({controller}, '{name}', {channel}, 'closed', 'closed');")
    for controller, name, channel, scale in ENCODERS:
        rows.append("INSERT INTO Encoders (ControllerID, name2, channel2, scale_factor)"
                    f" VALUES ({controller}, '{name}', {channel}, {scale});")
    rows += [
        "INSERT INTO Controllers (id, ZEL_ID, Name) VALUES (3, 1, 'mono');",
        "INSERT INTO ASYNC2100 (ControllerID, name) VALUES (3, 'mono_encoder');",
        "INSERT INTO SerialDevice (controllerID, baudRate, parity, bits, stopbits, handShake, port)"
        f" VALUES (3, 9600, 'none', 8, 1, 'none', {layout.serial_port_number});",
    ]
    rows += detector_sql(demo, layout)
    return "\n".join(rows) + "\n"


def motion_session() -> list[str]:
    """KORS lines for the motion part: register and configure, move with
    backlash, oscillate with the shutter, a vector move, encoders, shutters."""
    lines = ["say step: register and configure motors, shutters and encoders"]
    for _, name, _, _, scale, speed, acceleration in MOTORS:
        lines += [f"stoh_register_real_motor {name}", f"expect ^htos_send_configuration {name}$ 30",
                  # position upper lower scale speed acceleration backlash
                  # lowerFlag upperFlag lockFlag backlashFlag reverseFlag
                  f"stoh_configure_real_motor {name} x x 0 100000 -100000 {scale} {speed} {acceleration}"
                  f" 200 1 1 0 1 0"]
    for _, name, _ in SHUTTERS:
        lines += [f"stoh_register_shutter {name} closed", f"expect ^htos_report_shutter_state {name} closed 30"]
    for _, name, _, _ in ENCODERS:
        lines += [f"stoh_register_encoder {name}", f"expect ^htos_configure_encoder {name} 30"]
    lines += [
        "say done",
        "say step: move motors (sample_x with backlash correction)",
        "stoh_start_motor_move gonio_phi 90",
        "expect ^htos_motor_move_completed gonio_phi 90.000000 normal 60",
        "stoh_start_motor_move sample_x 2.5",
        "expect ^htos_motor_move_completed sample_x 2.500000 normal 60",
        "stoh_start_motor_move table_vert 1.25",
        "expect ^htos_motor_move_completed table_vert 1.250000 normal 60",
        "say done",
        "say step: oscillation of gonio_phi with its shutter",
        "stoh_start_oscillation gonio_phi shutter 5 1.0",
        "expect ^htos_report_shutter_state shutter open 30",
        "expect ^htos_report_shutter_state shutter closed 30",
        "expect ^htos_motor_move_completed gonio_phi [-0-9.]+ normal 60",
        "say done",
        "say step: vector move of sample_x and sample_y",
        "stoh_start_vector_move sample_x sample_y 1.5 0.75 2000",
        "expect ^htos_motor_move_completed sample_(x|y) 60",
        "expect ^htos_motor_move_completed sample_(x|y) 60",
        "say done",
        "say step: read and set encoders, open and close a shutter",
        "stoh_get_encoder enc_phi",
        "expect ^htos_get_encoder_completed enc_phi .* normal 30",
        "stoh_set_encoder enc_table 10",
        "expect ^htos_set_encoder_completed enc_table 10.000000 normal 30",
        "stoh_get_encoder enc_table",
        "expect ^htos_get_encoder_completed enc_table .* normal 30",
        "stoh_set_shutter_state fluor_shutter open",
        "expect ^htos_report_shutter_state fluor_shutter open 30",
        "stoh_set_shutter_state fluor_shutter closed",
        "expect ^htos_report_shutter_state fluor_shutter closed 30",
        "say done",
        "say step: read the monochromator encoder",
        "stoh_register_real_motor mono_encoder",
        "sleep 1",
        "stoh_start_motor_move mono_encoder 0",
        "expect ^htos_motor_move_completed mono_encoder [0-9.]+ normal 30",
        "say done",
    ]
    return lines


# ------------------------------------------------------------------ detectors
# Collections write into demo-output/images/<detector>, as the user running the demo.
IMAGE_USER = os.environ.get("USER") or __import__("getpass").getuser()
MAR345_SPEED = 10.0  # the scanner simulator runs its tasks this many times faster than the real one


def image_dir(demo: Demo, detector: str) -> Path:
    path = demo.output / "images" / detector
    path.mkdir(parents=True, exist_ok=True)
    return path


def calibration_dir(demo: Demo) -> Path:
    return demo.output / "run" / "quantum4-calibration"


def quantum4_sql(demo: Demo, layout: Layout) -> list[str]:
    """The Quantum 4 of bl_demo: its CCD row with the generated calibration
    tables of the four readout modes (slow, fast, slow binned, fast binned)."""
    darks = demo.output / "run" / "quantum4-darks"
    darks.mkdir(parents=True, exist_ok=True)
    kinds = [("NonUniformity", "nonunf"), ("Distortion", "calfil"), ("PostNonUniformity", "postnuf")]
    modes = [("Slow", "slow"), ("Fast", "fast"), ("SlowBin", "slowbin"), ("FastBin", "fastbin")]
    columns = [f"{column}{mode}File" for column, _ in kinds for mode, _ in modes]
    files = [f"'{prefix}_{suffix}.smv'" for _, prefix in kinds for _, suffix in modes]
    host = layout.q4_listen[0]
    command_port, data_port = layout.q4_ports
    return [
        "INSERT INTO Controllers (id, ZEL_ID, Name) VALUES (10, 1, 'quantum4');",
        "INSERT INTO CCD (ControllerID, Hostname, CommandPort, DataPort, serialNumber, DarkImageDirectory,"
        " writeRawImages, j5_trigger, BeamCenterX, BeamCenterY, CalibrationDirectory, " + ", ".join(columns) + ")"
        f" VALUES (10, '{host}', {command_port}, {data_port}, 'Q4-DEMO', {sql_text(str(darks))}, 'N', 'Y',"
        f" 94.0, 93.0, {sql_text(str(calibration_dir(demo)))}, " + ", ".join(files) + ");",
    ]


def generate_calibration(demo: Demo) -> None:
    result = subprocess.run([str(BIN / "zel-caltables"), str(calibration_dir(demo))], capture_output=True, text=True)
    (demo.output / "logs" / "zel-caltables.log").write_text(result.stdout + result.stderr)
    if result.returncode != 0:
        raise RuntimeError("zel-caltables failed:\n" + result.stderr)


# The modular detectors: instance, model, controller id, serial number, beam centre.
QMOD = [("bl_q315", 315, 20, "Q315-DEMO", 157.2, 158.1), ("bl_q210", 210, 30, "Q210-DEMO", 105.3, 104.8)]


def detector_sql(demo: Demo, layout: Layout) -> list[str]:
    commands = demo.output / "run" / "mar345-commands"
    commands.mkdir(parents=True, exist_ok=True)
    rows = quantum4_sql(demo, layout)
    for instance, model, controller, serial, beam_x, beam_y in QMOD:
        host = layout.qmod_listen[model][0]
        command_port, data_ports = layout.qmod_ports[model]
        columns = "ControllerID, serialNumber, commandHost, commandPort, BeamCenterX, BeamCenterY, writeRawImages"
        values = f"{controller}, '{serial}', '{host}', {command_port}, {beam_x}, {beam_y}, 'N'"
        for module, port in enumerate(data_ports):
            columns += f", dataHost{module}, dataPort{module}"
            values += f", '{host}', {port}"
        rows += [f"INSERT INTO Controllers (id, ZEL_ID, Name) VALUES ({controller}, {INSTANCES.index(instance) + 1},"
                 f" 'quantum{model}');",
                 f"INSERT INTO Quantum{model} ({columns}) VALUES ({values});"]
    return rows + [
        "INSERT INTO Controllers (id, ZEL_ID, Name) VALUES (40, 4, 'image plate');",
        "INSERT INTO MAR345 (ControllerID, commandDirectory, detector_offset_x, detector_offset_y, hasBase)"
        f" VALUES (40, {sql_text(str(commands))}, 0.0, 0.0, 'Y');",
    ]


def collect_line(handle: str, filename: str, directory: Path, axis: str, seconds: float, start: float,
                 delta: float, distance: float, mode: int, reuse_dark: int = 0) -> str:
    """stoh_start_operation detector_collect_image: handle, run, file name, directory, user, axis,
    exposure time, start angle, oscillation range, distance, wavelength, beam centre x and y,
    detector mode, reuse dark."""
    return (f"stoh_start_operation detector_collect_image {handle} 1 {filename} {directory} {IMAGE_USER} {axis}"
            f" {seconds:.1f} {start:.1f} {delta:.1f} {distance:.1f} 0.979 0.0 0.0 {mode} {reuse_dark}")


def mar345_session(demo: Demo) -> list[str]:
    data = image_dir(demo, "mar345")
    image = data / "lysozyme_001.mar2000"
    return [
        "say step: register the image plate's operations and its phi and distance axes",
        "stoh_register_operation detector_collect_image",
        "stoh_register_operation detector_transfer_image",
        "stoh_register_operation detector_stop",
        "stoh_register_real_motor gonio_phi",
        "expect ^htos_send_configuration gonio_phi$ 30",
        "stoh_register_real_motor detector_z",
        "expect ^htos_send_configuration detector_z$ 30",
        "stoh_configure_real_motor gonio_phi gonio_phi 0 0.0 1000 -1000 1000 2000 100 50 1 1 0 0 0",
        "stoh_set_motor_position detector_z 250",
        "expect ^htos_update_motor_position detector_z 250.000000 normal 30",
        "say done",
        "say step: move the scanner's phi axis",
        "stoh_start_motor_move gonio_phi 45",
        "expect ^htos_motor_move_completed gonio_phi 45.000000 normal 60",
        "say done",
        "say step: MAR345 collection: mode change, erase, exposure, scan",
        collect_line("mar1", "lysozyme_001", data, "gonio_phi", 1.0, 45.0, 1.0, 250.0, 1),
        "expect ^htos_operation_update detector_collect_image mar1 erasing_plate 0$ 120",
        "expect ^htos_report_shutter_state shutter open 120",
        "expect ^htos_report_shutter_state shutter closed 120",
        "expect ^htos_operation_update detector_collect_image mar1 scanning_plate 0$ 120",
        f"expect ^htos_note image_ready {regex_text(str(image))}$ 180",
        "say done",
    ]


DETECTOR_OPERATIONS = ["detector_collect_image", "detector_transfer_image", "detector_oscillation_ready",
                       "detector_stop", "detector_reset_run"]


def ccd_exposures(handle: str, darks: int, image: str, during_exposure: list[str] | None = None,
                  during_dark: list[str] | None = None) -> list[str]:
    """KORS's side of a CCD collection: each start_oscillation update (a dark
    with the shutter closed, then the image with it) is answered, once the
    exposure is over, with a transfer; each prepare_for_oscillation with an
    oscillation_ready.  `during_exposure` is what the beamline does while the
    image is exposed (open the shutter, oscillate, close it)."""
    update = f"^htos_operation_update detector_collect_image {regex_text(handle)}"
    lines = []
    for dark in range(darks):
        lines += [f"expect {update} start_oscillation NULL [0-9.]+ dark_1\\.im{dark} 120"]
        lines += during_dark or []
        lines += [f"stoh_start_operation detector_transfer_image {handle}.t{dark}",
                  f"expect {update} prepare_for_oscillation 120",
                  f"stoh_start_operation detector_oscillation_ready {handle}.r{dark}"]
    lines += [f"expect {update} start_oscillation shutter [0-9.]+ {regex_text(image)} 120"]
    lines += during_exposure or []
    lines += [f"stoh_start_operation detector_transfer_image {handle}.t{darks}"]
    return lines


def quantum4_session(demo: Demo) -> list[str]:
    """The Quantum 4 on bl_demo: darks with the shutter closed, then the image
    exposed while gonio_phi turns through the oscillation with its shutter
    open, as the beamline runs it between the start_oscillation update and
    the transfer."""
    data = image_dir(demo, "quantum4")
    name = "lysozyme_q4_001"
    return (["say step: register the Quantum 4's operations"]
            + [f"stoh_register_operation {operation}" for operation in DETECTOR_OPERATIONS]
            + ["say done",
               "say step: Quantum 4 collection in mode 0: two darks, the oscillation with its shutter,"
               " the corrected image",
               collect_line("q4", name, data, "gonio_phi", 1.0, 90.0, 1.0, 150.0, 0)]
            + ccd_exposures("q4", 2, name + ".img",
                            ["stoh_start_oscillation gonio_phi shutter 1 1.0",
                             "expect ^htos_report_shutter_state shutter open 30",
                             "expect ^htos_report_shutter_state shutter closed 30",
                             "expect ^htos_motor_move_completed gonio_phi [-0-9.]+ normal 60"],
                            ["sleep 1"])
            + ["expect ^htos_operation_completed detector_collect_image q4 normal 120",
               f"expect ^htos_note image_ready {regex_text(str(data / (name + '.img')))}$ 180",
               "say done"])


def qmod_session(demo: Demo, model: int) -> list[str]:
    data = image_dir(demo, f"quantum{model}")
    name = f"thaumatin_q{model}_001"
    handle = f"q{model}"
    return ([f"say step: register the Quantum {model}'s operations"]
            + [f"stoh_register_operation {operation}" for operation in DETECTOR_OPERATIONS]
            + ["say done",
               f"say step: Quantum {model} collection: two darks, the exposure, {4 if model == 210 else 9} modules read out",
               collect_line(handle, name, data, "gonio_phi", 1.0, 0.0, 1.0, 150.0, 0)]
            + ccd_exposures(handle, 2, name + ".img", ["sleep 1"], ["sleep 1"])
            + [f"expect ^htos_operation_completed detector_collect_image {handle} normal 120",
               f"expect ^htos_note image_ready {regex_text(str(data / (name + '.img')))}$ 180",
               "say done"])


def detector_sessions(demo: Demo) -> dict:
    return {"bl_demo": quantum4_session(demo), "bl_q315": qmod_session(demo, 315), "bl_q210": qmod_session(demo, 210),
            "bl_mar345": mar345_session(demo)}


def start_detector_simulators(demo: Demo, layout: Layout) -> None:
    host, command_port, data_port = layout.q4_listen
    demo.start("sim-quantum4", [str(BIN / "zel-sim-quantum4"), "--bind", host, "--command-port", str(command_port),
                                "--data-port", str(data_port), "--readout-ms", "500"])
    ports = re.search(r"command port (\d+) data port (\d+)", demo.first_line("sim-quantum4"))
    if not ports:
        raise RuntimeError(f"sim-quantum4 did not say where it listens (see {demo.output / 'logs'})")
    layout.q4_ports = (int(ports.group(1)), int(ports.group(2)))
    for _, model, *_ in QMOD:
        host, command_port, data_base = layout.qmod_listen[model]
        name = f"sim-quantum{model}"
        demo.start(name, [str(BIN / "zel-sim-qmod"), "--model", str(model), "--bind", host,
                          "--command-port", str(command_port), "--data-port-base", str(data_base)])
        ports = re.search(r"command (\d+) data ([\d,]+)", demo.first_line(name))
        if not ports:
            raise RuntimeError(f"{name} did not say where it listens (see {demo.output / 'logs' / (name + '.log')})")
        layout.qmod_ports[model] = (int(ports.group(1)), [int(p) for p in ports.group(2).split(",")])
    demo.start("sim-mar345", [str(BIN / "zel-sim-mar345"), "--dir", str(demo.output / "run" / "mar345-commands"),
                              "--speed", str(MAR345_SPEED)])


def start_simulators(demo: Demo, layout: Layout) -> None:
    for index, host in enumerate(layout.galil_hosts, start=1):
        demo.start(f"sim-galil{index}", [str(BIN / "zel-sim-galil"), "--listen", f"{host}:{layout.galil_port}"])
    demo.start("sim-serial", [str(BIN / "zel-sim-serial"), "--listen", layout.serial_host,
                              "--command-base", str(layout.serial_command_base),
                              "--data-base", str(layout.serial_data_base),
                              "--encoder-port", str(layout.serial_port_number), "--drift", "0.5"])
    demo.environment.update({
        "ZEL_GALIL_PORT": str(layout.galil_port),
        "ZEL_ASYNC_SERVER": layout.serial_host,
        "ZEL_ASYNC_COMMAND_BASE": str(layout.serial_command_base),
        "ZEL_ASYNC_DATA_BASE": str(layout.serial_data_base),
    })
    start_detector_simulators(demo, layout)


def show_progress(line: str, seen: dict) -> None:
    """Progress of a long step on its own line of output: each stage of a
    collection (erasing, a dark or the image exposed, scanning, written) once,
    and a dot for each further update of the same stage."""
    received = re.search(r"<- \{(htos_operation_update detector_collect_image|htos_note) ([^}]*)", line)
    if not received:
        return
    words = received.group(2).split()
    if received.group(1) == "htos_note":
        text = "image written" if words[:1] == ["image_ready"] else None
    elif len(words) >= 2 and words[1] == "start_oscillation" and len(words) >= 5:
        text = f"{'exposing' if words[2] != 'NULL' else 'dark'} {words[4]}"
    elif len(words) >= 2 and words[1] != "prepare_for_oscillation":
        text = words[1]
    else:
        text = None
    if text is None:
        return
    if text in seen:
        print(".", end="", flush=True)
    else:
        seen[text] = True
        print(f" {text}", end="", flush=True)


def run_session(demo: Demo, name: str, port: int, instance: str, lines: list[str], timeout: float) -> bool:
    """Plays a KORS session through zel-kors and shows its steps as they pass."""
    script = demo.output / "run" / f"{name}.kors"
    script.write_text("\n".join([f"wait_connection 90", f"expect ^htos_client_is_hardware {instance}$ 10"]
                                + lines) + "\n")
    log_path = demo.output / "logs" / f"{name}.log"
    process = demo.start(name, [str(BIN / "zel-kors"), "--listen", f"127.0.0.1:{port}", "--script", str(script)])
    step = demo.begin(f"{instance}: KORS connects and zel answers the handshake")
    position = 0
    progress: dict = {}
    deadline = time.monotonic() + timeout
    ok = True
    while True:
        text = log_path.read_text(errors="replace") if log_path.exists() else ""
        new, position = text[position:], len(text)
        for line in new.splitlines():
            marker = re.search(r"== (step: (.*)|done)$", line)
            if not marker:
                if step is not None and not step.ok:
                    show_progress(line, progress)
                continue
            progress.clear()
            if marker.group(2) is not None:
                if step is not None and not step.ok:
                    demo.end(step)
                step = demo.begin(f"{instance}: {marker.group(2)}")
            elif step is not None:
                demo.end(step)
                step = None
        finished = process.poll() is not None
        if finished or time.monotonic() > deadline:
            if not finished:
                os.killpg(process.pid, signal.SIGTERM)
                process.wait()
            ok = process.returncode == 0
            if step is not None and not step.ok:
                demo.end(step, ok, "" if ok else f"see {log_path}")
            if step is None and not ok:
                failed = demo.begin(f"{instance}: session")
                demo.end(failed, False, f"see {log_path}")
            return ok
        time.sleep(0.1)


def write_previews(demo: Demo) -> list[Path]:
    images = sorted(p for p in (demo.output / "images").rglob("*") if p.is_file())
    previews = []
    for image in images:
        preview = demo.output / "previews" / (image.name + ".png")
        result = subprocess.run([str(BIN / "zel-image"), "png", str(image), str(preview)],
                                capture_output=True, text=True)
        if result.returncode == 0:
            previews.append(preview)
    return previews


def summary(demo: Demo, previews: list[Path]) -> None:
    demo.say("")
    demo.say("Summary")
    demo.say("-------")
    width = max(len(s.name) for s in demo.steps) if demo.steps else 10
    for step in demo.steps:
        demo.say(f"  {'ok    ' if step.ok else 'FAILED'} {step.name:<{width}}  {step.seconds:6.1f} s")
    images = sorted(p for p in (demo.output / "images").rglob("*") if p.is_file())
    demo.say("")
    demo.say(f"Images   ({len(images)}): {demo.output / 'images'}")
    for image in images:
        preview = demo.output / "previews" / (image.name + ".png")
        shown = f"preview {preview.relative_to(demo.output)}" if preview in previews else "no preview"
        demo.say(f"  {image.relative_to(demo.output)}  ({image.stat().st_size} bytes, {shown})")
    demo.say(f"Previews ({len(previews)}): {demo.output / 'previews'}")
    demo.say(f"Logs of every process: {demo.output / 'logs'}")


def main() -> int:
    parser = argparse.ArgumentParser(
        prog="scripts/demo",
        description="Runs a whole virtual beamline: configuration database, simulated motion controllers, "
                    "detectors, image plate and serial encoder, zel, and a scripted KORS session.")
    parser.add_argument("--interactive", action="store_true",
                        help="leave the beamline running and open the zel-kors console to type KORS commands")
    parser.add_argument("--output", default=os.environ.get("ZEL_DEMO_OUTPUT", "demo-output"),
                        help="folder for images, previews and logs (default ./demo-output)")
    parser.add_argument("--verbose", action="store_true", help="print the logs of failed steps")
    arguments = parser.parse_args()

    output = Path(arguments.output).resolve()
    for sub in ("logs", "run", "images", "previews"):
        if (output / sub).exists() and sub != "run":
            shutil.rmtree(output / sub)
        (output / sub).mkdir(parents=True, exist_ok=True)
    # Each demo starts from a new beamline: no devices stored by an earlier run.
    for stale in (output / "run").glob("*.devices"):
        stale.unlink()
    demo = Demo(output, arguments.interactive, arguments.verbose)

    def interrupted(signum, frame):
        raise KeyboardInterrupt

    signal.signal(signal.SIGTERM, interrupted)
    started = time.monotonic()
    ok = False
    try:
        layout = choose_layout()
        step = demo.begin("start the simulators")
        start_simulators(demo, layout)
        time.sleep(0.5)
        dead = [p.demo_name for p in demo.processes if p.poll() is not None]
        demo.end(step, not dead, f"stopped: {', '.join(dead)}" if dead else "")
        if dead:
            return 1

        step = demo.begin("start the configuration database (MariaDB), generate calibration tables, load the demo beamline")
        demo.start_database()
        generate_calibration(demo)
        demo.sql(configuration_sql(demo, layout))
        demo.end(step)

        for instance in INSTANCES:
            demo.start(f"zel-{instance}", [str(BIN / "zel"), instance])
        if arguments.interactive:
            demo.say(f"\nThe beamline is running: {len(INSTANCES)} zel instances, logs in {output / 'logs'}.")
            demo.say("This console is KORS for instance bl_demo (motors, shutters, encoders, Quantum 4).")
            demo.say("Type KORS commands (help lists them); end with Ctrl-D.\n")
            subprocess.run([str(BIN / "zel-kors"), "--listen", f"127.0.0.1:{layout.kors_ports['bl_demo']}"])
            ok = True
            return 0
        sessions = detector_sessions(demo)
        sessions["bl_demo"] = motion_session() + sessions.get("bl_demo", [])
        ok = True
        for instance in INSTANCES:
            if instance in sessions:
                ok = run_session(demo, f"kors-{instance}", layout.kors_ports[instance], instance,
                                 sessions[instance], timeout=600) and ok
        previews = write_previews(demo)
        summary(demo, previews)
        demo.say(f"\nDemo {'finished' if ok else 'FAILED'} in {time.monotonic() - started:.0f} s.")
        return 0 if ok else 1
    except KeyboardInterrupt:
        demo.say("\ndemo -- interrupted, stopping everything")
        return 130
    except RuntimeError as error:
        demo.say(f"\ndemo -- {error}")
        return 1
    finally:
        demo.stop_all()
        if IS_ROOT and os.environ.get("SUDO_UID"):
            demo.say(f"demo -- files in {output} may be owned by root (run as root)")


if __name__ == "__main__":
    sys.exit(main())
