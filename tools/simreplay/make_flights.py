#!/usr/bin/env python3
"""Writes the recorded flights that SimReplay plays back (standard library only).

    python3 tools/simreplay/make_flights.py        # rewrites flights/*.csv

circuit.csv: a Cessna 172 flies one left-hand circuit at Palo Alto (KPAO, field elevation 7 ft,
runway 31): taxi, take-off, climb, crosswind, downwind, base, final, flare, a touchdown at about
-150 fpm and the roll-out, in about six minutes.

high_airfield.csv: a King Air descends into Aspen (KASE, field elevation 7820 ft, runway 15) and
touches down without ever being below 3000 ft of altitude.

bounced.csv: a Cessna 172 lands firmly at Denver (KDEN, 5434 ft), is on the ground for two
seconds, bounces, is airborne for two seconds and touches down again, softly.

go_around.csv: a King Air descends to 300 ft above the runway at Innsbruck (LOWI, 1907 ft), goes
around, climbs out above 3000 ft above the runway, flies a second approach and lands.

hard_landing.csv: an A320 with too little flare lands hard, at about -600 fpm, at Heathrow (EGLL,
83 ft).

The simulator as pilots fly it (the state columns SIM, PAUSE_EX1, IS SLEW ACTIVE and EVENT, which
change at row boundaries; EVENT names the system events delivered as the row begins):

menu_quit.csv: a King Air on final at Innsbruck quits to the main menu at about 300 ft (SimStop;
the menus read 0,0 on the ground), loads a flight on final at Sion (LSGS, 1585 ft) and lands there.

pause_final.csv: a Cessna 172 on final at Palo Alto pauses in the simulator's Esc menu
(Pause_EX1 8) at about 100 ft for 20 s, then flares and lands.

slew_runway.csv: an A320 slews from 12 nm out down to a 3 nm final at Heathrow (IS SLEW ACTIVE,
then PositionChanged) and lands from there.

crash_reset.csv: a Cessna 172 flies into the ground short of the runway at Palo Alto (Crashed),
sits through the crash screen, is put back at the start of its final (CrashReset,
PositionChanged) and lands.

msfs2024.csv (# sim_version=12): MSFS 2024's main menu with its random positions (SIM 0,
Pause_EX1 9), a flight loaded on final at Denver, the landing, and the way back to the main menu
without SimStop.

late_flare.csv, late_flare_firm.csv: flares that are still changing the sink rate when the wheels
touch; smooth_landing.csv, hard_spike.csv (a G spike of a tenth of a second) and crosswind.csv
(crabbed, a wing down): landings whose touchdown figures the program measures frame by frame.

One row a second, and a row every 0.05 s from 60 ft above the ground through the contact in the
landings written by `touchdown`. Columns are SimConnect's variable names in the units SimReplay
serves them: feet, knots, feet per second (world axis and body axis), radians, degrees, G, 0/1
flags; pitch, bank and the wind with the simulator's signs (pitch positive nose down, bank
positive left wing down, the wind as the air's velocity in the aircraft's axes). Lines starting
with "#" are comments: the first says what the recording is, then what the first contact with
the ground must measure: "# contact_fpm=N", the sink rate (VELOCITY WORLD Y of the first row on
the ground after airborne rows, in whole feet per minute), which a replay must verify;
"# contact_g=", the peak G in the second after it; "# bounces=", the flown airborne stretches after
it; the speeds, pitch, bank, crab, headwind and crosswind (with its side) at that row.

Between rows SimReplay moves the continuous values linearly, so near each contact the sink rate
is kept within a few feet per minute of the contact rate for the last two seconds: what the
program reads just before the wheels touch is then what the recording states, even when its reads
come late. The contact is the first row on the ground after airborne rows that were flown: rows in
the menus (SIM 0), paused, slewing, at 0,0 or between Crashed and CrashReset do not count.
"""
import math
import os

COLUMNS = [
    "PLANE LATITUDE", "PLANE LONGITUDE", "PLANE ALTITUDE", "PLANE ALT ABOVE GROUND",
    "AIRSPEED INDICATED", "GROUND VELOCITY",
    "VELOCITY WORLD Y", "VERTICAL SPEED", "PLANE HEADING DEGREES TRUE", "SIM ON GROUND",
    "NUMBER OF ENGINES", "G FORCE", "PLANE PITCH DEGREES", "PLANE BANK DEGREES",
    "VELOCITY BODY X", "VELOCITY BODY Z", "AIRCRAFT WIND X", "AIRCRAFT WIND Z",
]
KT_TO_FPS = 1.6878099


STATE_COLUMNS = ["SIM", "PAUSE_EX1", "IS SLEW ACTIVE", "EVENT"]


class Aircraft:
    def __init__(self, lat, lon, alt, heading, title, engines, wind_kt=0.0, terrain_ft=0.0,
                 with_state=False):
        self.lat, self.lon, self.alt, self.heading = lat, lon, alt, heading
        self.terrain_ft = terrain_ft
        self.ias, self.vs_fpm, self.on_ground = 0.0, 0.0, True
        self.title, self.engines, self.wind_kt = title, engines, wind_kt
        self.running = engines
        self.t = 0
        self.rows = []
        # The simulator's state, recorded only by the recordings that carry it.
        self.with_state = with_state
        self.sim, self.pause, self.slew, self.event = 1, 0, 0, ""
        self.sim_version = None
        # What the touchdown's frames measure: G, attitude (degrees, nose up and right wing down
        # positive), the crab (heading minus track, degrees) and the wind from the right.
        self.g, self.pitch, self.bank, self.crab, self.crosswind_kt = 1.0, None, 0.0, 0.0, 0.0

    def record(self):
        gs = max(0.0, self.ias - (0.0 if self.on_ground and self.ias < 5 else self.wind_kt))
        # The body-axis vertical speed reads harsher with the nose up (flare) than the true rate.
        pitch_skew = 0.35 if self.vs_fpm < 0 and not self.on_ground else 0.0
        row = [
            round(self.lat, 7), round(self.lon, 7), round(self.alt, 2),
            round(max(0.0, self.alt - self.terrain_ft), 2), round(self.ias, 2),
            round(gs, 2), round(self.vs_fpm / 60.0, 4),
            round(self.vs_fpm / 60.0 * (1.0 + pitch_skew), 4),
            round(math.radians(self.heading % 360.0), 6), 1 if self.on_ground else 0,
            self.engines,
        ]
        pitch = self.pitch if self.pitch is not None else (0.0 if self.on_ground else 2.5)
        gs_fps = gs * KT_TO_FPS
        # The simulator's signs: pitch positive nose down, bank positive left wing down, the wind
        # as the air's velocity in the aircraft's axes (a headwind blows towards the tail).
        row += [round(v, 6) + 0.0 for v in (  # + 0.0: no "-0.0"
            self.g, -math.radians(pitch), -math.radians(self.bank),
            -gs_fps * math.sin(math.radians(self.crab)), gs_fps * math.cos(math.radians(self.crab)),
            -self.crosswind_kt, -self.wind_kt)]
        row += [1 if n < self.running else 0 for n in range(self.engines)]
        row.append(self.title)
        if self.with_state:
            row += [self.sim, self.pause, self.slew, self.event]
            self.event = ""  # delivered once, as its row begins
        self.rows.append([round(self.t, 3)] + row)

    def placeholder(self, seconds, event="", lat=0.0, lon=0.0, **state):
        """Rows of the menus or loading screens: a position that is no position, on the ground."""
        kept = (self.lat, self.lon, self.alt, self.ias, self.vs_fpm, self.on_ground, self.heading,
                self.terrain_ft, self.wind_kt)
        self.alt, self.ias, self.vs_fpm, self.on_ground, self.heading = 0.0, 0.0, 0.0, True, 0.0
        self.terrain_ft, self.wind_kt = 0.0, 0.0
        for key, value in state.items():
            setattr(self, key, value)
        for i in range(seconds):
            self.lat, self.lon = (lat(i), lon(i)) if callable(lat) else (lat, lon)
            self.event = event if i == 0 else ""
            self.t += 1
            self.record()
        (self.lat, self.lon, self.alt, self.ias, self.vs_fpm, self.on_ground, self.heading,
         self.terrain_ft, self.wind_kt) = kept

    def hold(self, seconds, event="", **state):
        """Rows in which the simulator stands still (paused, loading, the crash screen)."""
        for key, value in state.items():
            setattr(self, key, value)
        for i in range(seconds):
            self.event = event if i == 0 else ""
            self.t += 1
            self.record()

    def step(self, ias=None, accel=0.0, vs_fpm=None, turn=0.0, on_ground=None, dt=1):
        if on_ground is not None:
            self.on_ground = on_ground
        if vs_fpm is not None:
            self.vs_fpm = vs_fpm
        if ias is not None:
            self.ias = ias
        self.ias = max(0.0, self.ias + accel * dt)
        self.heading = (self.heading + turn) % 360.0
        gs = max(0.0, self.ias - (0.0 if self.on_ground and self.ias < 5 else self.wind_kt))
        distance_nm = gs / 3600.0 * dt
        track = self.heading - self.crab
        self.lat += distance_nm * math.cos(math.radians(track)) / 60.0
        self.lon += distance_nm * math.sin(math.radians(track)) / (
            60.0 * math.cos(math.radians(self.lat)))
        if not self.on_ground:
            self.alt += self.vs_fpm / 60.0 * dt
        self.t += dt
        self.record()

    def turn_to(self, heading, rate=3.0, **kwargs):
        while True:
            delta = (heading - self.heading + 540.0) % 360.0 - 180.0
            if abs(delta) <= rate:
                self.step(turn=delta, **kwargs)
                return
            self.step(turn=math.copysign(rate, delta), **kwargs)


def circuit():
    field_ft, runway = 7.0, 315.0
    a = Aircraft(37.45925, -122.11316, field_ft + 5.0, 135.0, "Cessna Skyhawk G1000 Asobo", 1,
                 terrain_ft=field_ft)
    a.record()
    for _ in range(12):  # parked, engine running
        a.step(ias=0.0)
    for _ in range(5):  # start rolling
        a.step(accel=2.4)
    a.turn_to(45.0, rate=4.0)
    for _ in range(10):
        a.step(ias=12.0 + (a.t % 3) * 0.4)
    a.turn_to(runway, rate=5.0, ias=8.0)
    for _ in range(8):  # line-up, holding
        a.step(ias=0.0)
    while a.ias < 55.0:  # take-off roll
        a.step(accel=2.2)
    for i in range(6):  # rotation and lift-off
        a.step(accel=1.0, vs_fpm=150.0 + 110.0 * i, on_ground=False if i >= 1 else True)
    while a.alt < field_ft + 5.0 + 500.0:  # initial climb
        a.step(ias=74.0, vs_fpm=720.0)
    a.turn_to(runway - 90.0, vs_fpm=700.0)  # crosswind
    while a.alt < field_ft + 5.0 + 1000.0:
        a.step(vs_fpm=650.0)
    a.alt = round(a.alt)
    a.turn_to(runway - 180.0, vs_fpm=0.0, ias=90.0)  # downwind, level
    for _ in range(30):
        a.step(vs_fpm=0.0, ias=95.0)
    for _ in range(10):  # abeam the numbers: power back, flaps
        a.step(accel=-2.0, vs_fpm=-250.0)
    a.turn_to(runway + 90.0, vs_fpm=-500.0, accel=-0.3)  # base
    for _ in range(12):
        a.step(vs_fpm=-550.0, ias=72.0)
    a.turn_to(runway, vs_fpm=-600.0)  # final
    while a.alt > field_ft + 5.0 + 45.0:
        descent = -620.0 if a.alt > field_ft + 200.0 else -520.0
        a.step(vs_fpm=descent, ias=max(65.0, a.ias - 0.4))
    flare = [-430.0, -340.0, -270.0, -215.0, -175.0, -156.0, -152.0]
    for vs in flare:  # flare over the runway
        a.step(vs_fpm=vs, accel=-1.2)
    # Touchdown: the first row on the ground still carries the sink rate of the moment of contact.
    a.alt = field_ft + 5.0
    a.step(vs_fpm=-150.0, accel=-1.5, on_ground=True)
    a.step(vs_fpm=0.0, accel=-3.0)
    while a.ias > 12.0:  # roll-out
        a.step(vs_fpm=0.0, accel=-2.5)
    a.turn_to(runway + 90.0, rate=5.0, ias=10.0)  # vacate
    for i in range(15):  # taxi clear and stop
        a.step(ias=10.0 if i < 10 else 0.0)
    a.running = 0
    a.step(ias=0.0)
    return a


def high_airfield():
    field_ft, runway = 7820.0, 153.0
    # Twenty miles out on the extended centre line, descending from 12,500 ft.
    start_nm = 17.0
    lat = 39.2232 - start_nm * math.cos(math.radians(runway)) / 60.0
    lon = -106.8688 - start_nm * math.sin(math.radians(runway)) / (
        60.0 * math.cos(math.radians(39.22)))
    a = Aircraft(lat, lon, 12500.0, runway, "Beechcraft King Air 350i Asobo", 2, wind_kt=8.0,
                 terrain_ft=field_ft)
    a.on_ground = False
    a.ias = 200.0
    a.record()
    while a.alt > field_ft + 1500.0:
        a.step(vs_fpm=-1100.0, ias=max(150.0, a.ias - 0.5))
    while a.alt > field_ft + 50.0:
        a.step(vs_fpm=-750.0, ias=max(110.0, a.ias - 0.6))
    for vs in [-560.0, -420.0, -330.0, -260.0, -205.0, -194.0]:
        a.step(vs_fpm=vs, accel=-1.5)
    a.alt = field_ft + 8.0
    a.step(vs_fpm=-190.0, accel=-2.0, on_ground=True)
    while a.ias > 15.0:
        a.step(vs_fpm=0.0, accel=-4.0)
    for _ in range(20):
        a.step(vs_fpm=0.0, ias=12.0)
    return a


def on_centre_line(field_lat, field_lon, runway, miles_out):
    """The point `miles_out` nautical miles before the threshold on the extended centre line."""
    lat = field_lat - miles_out * math.cos(math.radians(runway)) / 60.0
    lon = field_lon - miles_out * math.sin(math.radians(runway)) / (
        60.0 * math.cos(math.radians(field_lat)))
    return lat, lon


def final_and_flare(a, field_ft, final_fpm, flare, contact_fpm, height_ft=45.0, ias=None):
    """Down the final to `height_ft`, through the flare, to the first row on the ground."""
    while a.alt > field_ft + height_ft:
        a.step(vs_fpm=final_fpm, ias=ias)
    for vs in flare:
        a.step(vs_fpm=vs, accel=-1.2)
    a.alt = field_ft + 5.0
    a.step(vs_fpm=contact_fpm, accel=-1.5, on_ground=True)


def roll_out(a, stop_kt=12.0):
    a.step(vs_fpm=0.0, accel=-3.0)
    while a.ias > stop_kt:
        a.step(vs_fpm=0.0, accel=-3.0)
    for _ in range(10):
        a.step(vs_fpm=0.0, ias=stop_kt)


def bounced():
    field_ft, runway = 5434.0, 345.0
    lat, lon = on_centre_line(39.8328, -104.6594, runway, 3.0)
    a = Aircraft(lat, lon, field_ft + 1000.0, runway, "Cessna Skyhawk G1000 Asobo", 1,
                 terrain_ft=field_ft)
    a.on_ground = False
    a.ias, a.vs_fpm = 75.0, -600.0
    a.record()
    while a.alt > field_ft + 40.0:
        a.step(vs_fpm=-600.0, ias=70.0)
    # Too little flare: a firm first contact that throws the aircraft back into the air.
    for vs in [-520.0, -470.0, -440.0, -430.0, -427.0]:
        a.step(vs_fpm=vs, accel=-0.5)
    a.alt = field_ft + 5.0
    a.step(vs_fpm=-425.0, accel=-1.0, on_ground=True)
    a.step(vs_fpm=0.0, accel=-1.0)
    a.step(vs_fpm=360.0, on_ground=False)  # the bounce: two seconds in the air
    a.step(vs_fpm=-120.0)
    a.alt = field_ft + 5.0
    a.step(vs_fpm=-170.0, accel=-1.5, on_ground=True)
    roll_out(a)
    return a


def go_around():
    field_ft, runway = 1907.0, 261.0
    lat, lon = on_centre_line(47.2602, 11.3439, runway, 7.0)
    a = Aircraft(lat, lon, field_ft + 2500.0, runway, "Beechcraft King Air 350i Asobo", 2,
                 wind_kt=6.0, terrain_ft=field_ft)
    a.on_ground = False
    a.ias, a.vs_fpm = 140.0, -950.0
    a.record()
    while a.alt > field_ft + 300.0:  # the first approach, steep and fast
        a.step(vs_fpm=-950.0, ias=max(120.0, a.ias - 0.3))
    for _ in range(3):
        a.step(vs_fpm=-400.0)
    while a.alt < field_ft + 3400.0:  # go-around and climb-out
        a.step(vs_fpm=1500.0, ias=130.0)
    a.turn_to(runway + 180.0, rate=3.0, vs_fpm=0.0, ias=150.0)
    for _ in range(40):
        a.step(vs_fpm=0.0)
    a.turn_to(runway, rate=3.0, vs_fpm=-500.0, ias=140.0)
    while a.alt > field_ft + 1500.0:  # the second approach
        a.step(vs_fpm=-800.0, ias=max(115.0, a.ias - 0.5))
    final_and_flare(a, field_ft, -650.0, [-520.0, -400.0, -310.0, -255.0, -240.0, -237.0], -235.0,
                    ias=110.0)
    roll_out(a)
    return a


def hard_landing():
    field_ft, runway = 83.0, 271.0
    lat, lon = on_centre_line(51.4775, -0.4614, runway, 4.0)
    a = Aircraft(lat, lon, field_ft + 1300.0, runway, "Airbus A320 Neo Asobo", 2,
                 terrain_ft=field_ft)
    a.on_ground = False
    a.ias, a.vs_fpm = 140.0, -780.0
    a.record()
    final_and_flare(a, field_ft, -780.0, [-700.0, -650.0, -620.0, -610.0, -607.0], -605.0,
                    height_ft=40.0, ias=136.0)
    roll_out(a, stop_kt=20.0)
    return a


FRAME_S = 0.05  # rows near the ground: the replay blends between them, frame by frame


def touchdown(a, field_ft, final_fpm, flare_s, contact_fpm, contact_g, ias, settle_g=None,
              frames_after=1.0):
    """Down the final at `final_fpm` to the height from which a flare of `flare_s` seconds, easing
    the sink linearly to `contact_fpm`, meets the ground; dense rows from 60 ft; the contact with
    a G of `contact_g` that settles back to 1 within 0.15 s."""
    contact_agl = 5.0  # the reference point's height on the ground
    flare_ft = -(final_fpm + contact_fpm) / 2.0 * flare_s / 60.0
    while a.alt - field_ft > 60.0 - final_fpm / 60.0:
        a.step(vs_fpm=final_fpm, ias=ias)
    while a.alt - field_ft + final_fpm / 60.0 * FRAME_S > contact_agl + flare_ft:
        a.step(vs_fpm=final_fpm, ias=ias, dt=FRAME_S)
    steps = max(1, round(flare_s / FRAME_S))
    flare_g = 1.0 + (contact_fpm - final_fpm) / 60.0 / flare_s / 32.17
    for i in range(1, steps):
        a.g = flare_g
        a.pitch = 2.5 + 3.5 * i / steps
        a.step(vs_fpm=final_fpm + (contact_fpm - final_fpm) * i / steps, accel=-1.0, dt=FRAME_S)
    a.alt = field_ft + contact_agl
    a.g = contact_g
    a.step(vs_fpm=contact_fpm, accel=-1.5, on_ground=True, dt=FRAME_S)
    for g in ([settle_g] if settle_g else []) + [1.0 + (contact_g - 1.0) * 0.3, 1.0]:
        a.g = g
        a.step(vs_fpm=0.0, accel=-1.5, dt=FRAME_S)
    a.pitch = None
    for _ in range(round(frames_after / FRAME_S)):
        a.step(vs_fpm=0.0, accel=-1.5, dt=FRAME_S)


def late_flare():
    field_ft, runway = 392.0, 265.0
    lat, lon = on_centre_line(49.0097, 2.5479, runway, 3.0)
    a = Aircraft(lat, lon, field_ft + 1000.0, runway, "Airbus A320 Neo Asobo", 2,
                 terrain_ft=field_ft)
    a.on_ground = False
    a.ias, a.vs_fpm = 140.0, -650.0
    a.record()
    # Nothing held: the sink is eased from -650 to -110 fpm over the last 1.5 s.
    touchdown(a, field_ft, -650.0, 1.5, -110.0, 1.12, ias=138.0)
    roll_out(a, stop_kt=20.0)
    return a


def late_flare_firm():
    field_ft, runway = 83.0, 271.0
    lat, lon = on_centre_line(51.4775, -0.4614, runway, 3.0)
    a = Aircraft(lat, lon, field_ft + 1000.0, runway, "Airbus A320 Neo Asobo", 2,
                 terrain_ft=field_ft)
    a.on_ground = False
    a.ias, a.vs_fpm = 140.0, -820.0
    a.record()
    # A late, short flare that is still easing the sink when the wheels touch.
    touchdown(a, field_ft, -820.0, 0.8, -320.0, 1.42, ias=138.0)
    roll_out(a, stop_kt=20.0)
    return a


def smooth_landing():
    field_ft, runway = 7.0, 315.0
    lat, lon = on_centre_line(37.45925, -122.11316, runway, 2.0)
    a = Aircraft(lat, lon, field_ft + 600.0, runway, "Cessna Skyhawk G1000 Asobo", 1,
                 wind_kt=4.0, terrain_ft=field_ft)
    a.on_ground = False
    a.ias, a.vs_fpm = 65.0, -550.0
    a.record()
    touchdown(a, field_ft, -550.0, 3.0, -60.0, 1.04, ias=62.0)
    roll_out(a)
    return a


def hard_spike():
    field_ft, runway = 13.0, 40.0
    lat, lon = on_centre_line(40.6413, -73.7781, runway, 3.0)
    a = Aircraft(lat, lon, field_ft + 1000.0, runway, "Boeing 737 MAX 8", 2, terrain_ft=field_ft)
    a.on_ground = False
    a.ias, a.vs_fpm = 145.0, -760.0
    a.record()
    # Hardly any flare, and a G spike of a tenth of a second at the contact.
    touchdown(a, field_ft, -760.0, 0.5, -560.0, 2.05, settle_g=1.7, ias=142.0)
    roll_out(a, stop_kt=20.0)
    return a


def crosswind():
    field_ft, runway = 1907.0, 261.0
    lat, lon = on_centre_line(47.2602, 11.3439, runway, 3.0)
    a = Aircraft(lat, lon, field_ft + 1000.0, runway, "Beechcraft King Air 350i Asobo", 2,
                 wind_kt=6.0, terrain_ft=field_ft)
    # 18 kt from the left: the nose points 7 degrees left of the track, the left wing a little down.
    a.crosswind_kt, a.crab, a.bank = -18.0, -7.0, -2.0
    a.heading = (runway + a.crab) % 360.0
    a.on_ground = False
    a.ias, a.vs_fpm = 115.0, -700.0
    a.record()
    touchdown(a, field_ft, -700.0, 2.0, -190.0, 1.21, ias=110.0)
    a.crab, a.bank = 0.0, 0.0
    roll_out(a)
    return a


def menu_quit():
    field_ft, runway = 1907.0, 261.0
    lat, lon = on_centre_line(47.2602, 11.3439, runway, 2.0)
    a = Aircraft(lat, lon, field_ft + 900.0, runway, "Beechcraft King Air 350i Asobo", 2,
                 wind_kt=6.0, terrain_ft=field_ft, with_state=True)
    a.on_ground = False
    a.ias, a.vs_fpm = 120.0, -700.0
    a.record()
    while a.alt > field_ft + 300.0:  # the final at Innsbruck, given up at 300 ft
        a.step(vs_fpm=-700.0, ias=115.0)
    a.placeholder(20, event="SimStop", sim=0)  # the main menu
    # A flight loaded on final at Sion; the loading screen already holds its position.
    field_ft, runway = 1585.0, 252.0
    a.lat, a.lon = on_centre_line(46.2196, 7.3267, runway, 2.5)
    a.alt, a.terrain_ft, a.heading, a.ias, a.vs_fpm = field_ft + 1000.0, field_ft, runway, 115.0, -650.0
    a.hold(5, event="FlightLoaded", sim=0)
    a.event, a.sim = "SimStart", 1
    final_and_flare(a, field_ft, -650.0, [-520.0, -400.0, -300.0, -235.0, -215.0, -212.0], -210.0,
                    ias=110.0)
    roll_out(a)
    return a


def pause_final():
    field_ft, runway = 7.0, 315.0
    lat, lon = on_centre_line(37.4611, -122.1150, runway, 1.2)
    a = Aircraft(lat, lon, field_ft + 450.0, runway, "Cessna Skyhawk G1000 Asobo", 1,
                 terrain_ft=field_ft, with_state=True)
    a.on_ground = False
    a.ias, a.vs_fpm = 68.0, -550.0
    a.record()
    while a.alt > field_ft + 100.0:
        a.step(vs_fpm=-550.0, ias=66.0)
    a.hold(20, event="Pause_EX1", pause=8)  # the Esc menu: everything stands still
    a.event, a.pause = "Pause_EX1", 0
    final_and_flare(a, field_ft, -500.0, [-420.0, -330.0, -250.0, -190.0, -166.0, -162.0], -160.0)
    roll_out(a)
    return a


def slew_runway():
    field_ft, runway = 83.0, 271.0
    lat, lon = on_centre_line(51.4775, -0.4614, runway, 12.0)
    a = Aircraft(lat, lon, field_ft + 4000.0, runway, "Airbus A320 Neo Asobo", 2,
                 terrain_ft=field_ft, with_state=True)
    a.on_ground = False
    a.ias, a.vs_fpm = 210.0, 0.0
    a.record()
    for _ in range(10):
        a.step(vs_fpm=0.0)
    # Slewing: nine nautical miles and 3000 ft down in 15 s, nothing of it flown.
    a.event, a.slew = "", 1
    target_lat, target_lon = on_centre_line(51.4775, -0.4614, runway, 3.0)
    start_lat, start_lon, start_alt = a.lat, a.lon, a.alt
    for i in range(1, 16):
        a.lat = start_lat + (target_lat - start_lat) * i / 15.0
        a.lon = start_lon + (target_lon - start_lon) * i / 15.0
        a.alt = start_alt - 3000.0 * i / 15.0
        a.vs_fpm = -12000.0
        a.t += 1
        a.record()
    a.event, a.slew, a.ias = "PositionChanged", 0, 140.0
    final_and_flare(a, field_ft, -720.0, [-600.0, -450.0, -320.0, -240.0, -185.0, -181.0], -180.0,
                    height_ft=40.0, ias=138.0)
    roll_out(a, stop_kt=20.0)
    return a


def crash_reset():
    field_ft, runway = 7.0, 315.0
    start = on_centre_line(37.4611, -122.1150, runway, 2.0)
    a = Aircraft(start[0], start[1], field_ft + 700.0, runway, "Cessna Skyhawk G1000 Asobo", 1,
                 terrain_ft=field_ft, with_state=True)
    a.on_ground = False
    a.ias, a.vs_fpm = 75.0, -1400.0
    a.record()
    while a.alt > field_ft + 40.0:  # far too steep
        a.step(vs_fpm=-1400.0, ias=80.0)
    a.alt = field_ft
    a.event = "Crashed"
    a.step(vs_fpm=-1400.0, on_ground=True, ias=0.0)
    a.hold(12, vs_fpm=0.0)  # the crash screen
    # Back at the start of the final, as the flight began.
    a.lat, a.lon, a.alt, a.ias, a.vs_fpm, a.on_ground = start[0], start[1], field_ft + 700.0, 72.0, -550.0, False
    a.event = "CrashReset;PositionChanged"
    a.t += 1
    a.record()
    final_and_flare(a, field_ft, -550.0, [-420.0, -330.0, -250.0, -200.0, -176.0, -172.0], -170.0,
                    ias=65.0)
    roll_out(a)
    return a


def msfs2024():
    field_ft, runway = 5434.0, 345.0
    a = Aircraft(0.0, 0.0, 0.0, 0.0, "Cessna 172 Skyhawk", 1, terrain_ft=field_ft,
                 with_state=True)
    a.sim_version = 12
    a.sim, a.pause = 0, 9
    # The main menu of MSFS 2024: positions that jump about the globe.
    a.placeholder(12, lat=lambda i: [12.5, -33.9, 61.2, 0.0][i % 4],
                  lon=lambda i: [99.1, 151.2, -149.9, 0.0][i % 4])
    a.lat, a.lon = on_centre_line(39.8328, -104.6594, runway, 2.5)
    a.alt, a.heading, a.ias, a.vs_fpm, a.on_ground = field_ft + 900.0, runway, 72.0, -600.0, False
    a.hold(6, event="FlightLoaded")  # loading: still the menu's state
    a.event, a.sim, a.pause = "SimStart", 1, 0
    final_and_flare(a, field_ft, -600.0, [-500.0, -420.0, -340.0, -280.0, -254.0, -251.0], -250.0,
                    ias=70.0)
    roll_out(a)
    # Back to the main menu: MSFS 2024 sends no SimStop, only the Sim state and pause flags.
    a.placeholder(15, sim=0, pause=9)
    return a


FLIGHTS = {
    "circuit.csv": (circuit, "Cessna 172, one left-hand circuit at KPAO (7 ft)"),
    "high_airfield.csv": (high_airfield, "King Air 350i, straight-in approach to KASE (7820 ft)"),
    "bounced.csv": (bounced, "Cessna 172, bounced landing at KDEN (5434 ft)"),
    "go_around.csv": (go_around, "King Air 350i, go-around at 300 ft and landing at LOWI (1907 ft)"),
    "hard_landing.csv": (hard_landing, "Airbus A320neo, hard landing at EGLL (83 ft)"),
    "late_flare.csv": (late_flare, "Airbus A320neo, a late flare at LFPG (392 ft): -650 fpm eased "
                       "to -110 fpm over the last 1.5 s, nothing held"),
    "late_flare_firm.csv": (late_flare_firm, "Airbus A320neo, a short late flare at EGLL (83 ft): "
                            "-820 fpm eased to -320 fpm over the last 0.8 s"),
    "smooth_landing.csv": (smooth_landing, "Cessna 172, a long flare and a smooth landing at KPAO "
                           "(7 ft)"),
    "hard_spike.csv": (hard_spike, "Boeing 737 MAX 8, a hard landing at KJFK (13 ft) with a G "
                       "spike of a tenth of a second"),
    "crosswind.csv": (crosswind, "King Air 350i, 18 kt crosswind from the left at LOWI (1907 ft), "
                      "crabbed 7 degrees at the contact"),
    "menu_quit.csv": (menu_quit, "King Air 350i, quit to the main menu on final at LOWI, then a "
                      "flight loaded on final at LSGS (1585 ft) and landed"),
    "pause_final.csv": (pause_final, "Cessna 172, paused 20 s at 100 ft on final at KPAO, then "
                        "landed"),
    "slew_runway.csv": (slew_runway, "Airbus A320neo, slewed to a 3 nm final at EGLL, landed from "
                        "there"),
    "crash_reset.csv": (crash_reset, "Cessna 172, crashed short of KPAO, reset to its final, "
                        "landed"),
    "msfs2024.csv": (msfs2024, "Cessna 172 on MSFS 2024: main menu, a flight on final at KDEN "
                     "(5434 ft), landed, back to the main menu"),
}


def flown_rows(aircraft):
    """The rows that were flown: not in the menus, paused, slewing, at 0,0 or crashed."""
    crashed = False
    for row in aircraft.rows:
        if aircraft.with_state:
            sim, pause, slew, event = row[-4:]
            events = event.split(";")
            if "Crashed" in events:
                crashed = True
            if "CrashReset" in events:
                crashed = False
            if sim == 0 or pause != 0 or slew != 0 or crashed:
                continue
        if row[1] == 0.0 and row[2] == 0.0:
            continue
        yield row


def contact_fpm(aircraft):
    """The sink rate of the first flown row on the ground after flown airborne rows, whole fpm."""
    airborne = False
    for row in flown_rows(aircraft):
        on_ground = row[1 + COLUMNS.index("SIM ON GROUND")] == 1
        if not on_ground:
            airborne = True
        elif airborne:
            return int(row[1 + COLUMNS.index("VELOCITY WORLD Y")] * 60.0)
    raise ValueError("the recording never touches down")


def column(row, name):
    return row[1 + COLUMNS.index(name)]


def stated(aircraft):
    """What the touchdown's frames must measure, from the rows: the figures of the first contact
    (the first flown row on the ground after flown airborne rows), the peak G in the second after
    it, and the bounces (flown airborne rows after it)."""
    rows = list(flown_rows(aircraft))
    airborne, contact = False, None
    for i, row in enumerate(rows):
        if column(row, "SIM ON GROUND") == 0:
            airborne = True
        elif airborne:
            contact = i
            break
    if contact is None:
        raise ValueError("the recording never touches down")
    row = rows[contact]
    t = row[0]
    peak_g = max(column(r, "G FORCE") for r in rows[contact:] if r[0] <= t + 1.0)
    bounces, on_ground = 0, True
    for r in rows[contact + 1:]:
        ground = column(r, "SIM ON GROUND") == 1
        if on_ground and not ground:
            bounces += 1
        on_ground = ground
    across = -column(row, "AIRCRAFT WIND X")
    vx, vz = column(row, "VELOCITY BODY X"), column(row, "VELOCITY BODY Z")
    return [
        ("contact_fpm", "%d" % int(column(row, "VELOCITY WORLD Y") * 60.0)),
        ("contact_g", "%.2f" % peak_g),
        ("bounces", "%d" % bounces),
        ("contact_ias_kt", "%.0f" % column(row, "AIRSPEED INDICATED")),
        ("contact_gs_kt", "%.0f" % column(row, "GROUND VELOCITY")),
        ("contact_pitch_deg", "%.1f" % -math.degrees(column(row, "PLANE PITCH DEGREES"))),
        ("contact_bank_deg", "%.1f" % -math.degrees(column(row, "PLANE BANK DEGREES"))),
        ("crab_deg", "%.1f" % math.degrees(math.atan2(vx, vz) if vz else 0.0)),
        ("headwind_kt", "%.0f" % -column(row, "AIRCRAFT WIND Z")),
        ("crosswind_kt", "%.0f" % abs(across)),
        ("crosswind_from", "right" if across > 0 else "left" if across < 0 else "none"),
    ]


def write(path, aircraft, description):
    header = ["time_s"] + COLUMNS + [
        "GENERAL ENG COMBUSTION:%d" % (n + 1) for n in range(aircraft.engines)] + ["TITLE"]
    if aircraft.with_state:
        header += STATE_COLUMNS
    with open(path, "w", newline="\n") as out:
        out.write("# %s\n" % description)
        if aircraft.sim_version:
            out.write("# sim_version=%d\n" % aircraft.sim_version)
        for key, value in stated(aircraft):
            out.write("# %s=%s\n" % (key, value))
        out.write(",".join(header) + "\n")
        for row in aircraft.rows:
            out.write(",".join(repr(v) if isinstance(v, float) else str(v) for v in row) + "\n")


def main():
    here = os.path.join(os.path.dirname(os.path.abspath(__file__)), "flights")
    os.makedirs(here, exist_ok=True)
    for name, (fly, description) in FLIGHTS.items():
        write(os.path.join(here, name), fly(), description)


if __name__ == "__main__":
    main()
