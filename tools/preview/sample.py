"""The built-in sample: an image build on the stand-in build server that moves on by one step
at each refresh, and a few stream names for the converter against the stand-in movie database."""

import time

JOB1 = "BUILD ALL 10.6 ZUD 5.5.1"
JOB2 = "BUILD ALL 10.7 ZUD 5.6"
BUILD_NUMBER = 812
OLDER_BUILD = 57

# (machine, state, total, finished): the stand-in's console writer takes these as they are.
# box4k has the long total-time form, mini_s the short one, tuner-x2 has no picture among the
# boxes, combo2 is still compiling at the first refresh and ultra8k joins at the second.
STAGES = [
    [("box4k", "done", (2, 15), "2024-05-01 12:34:56"),
     ("mini_s", "done", 45, "2024-05-01 13:20:02"),
     ("tuner-x2", "done", (1, "05"), "2024-05-01 14:25:40"),
     ("combo2", "building")],
    [("box4k", "done", (2, 15), "2024-05-01 12:34:56"),
     ("mini_s", "done", 45, "2024-05-01 13:20:02"),
     ("tuner-x2", "done", (1, "05"), "2024-05-01 14:25:40"),
     ("combo2", "done", 52, "2024-05-01 15:17:55"),
     ("ultra8k", "building")],
    [("box4k", "done", (2, 15), "2024-05-01 12:34:56"),
     ("mini_s", "done", 45, "2024-05-01 13:20:02"),
     ("tuner-x2", "done", (1, "05"), "2024-05-01 14:25:40"),
     ("combo2", "done", 52, "2024-05-01 15:17:55"),
     ("ultra8k", "done", (1, 48), "2024-05-01 17:06:10")],
]

MODELS = [m[0] for m in STAGES[-1]]   # in log order

# The sample build as it may stand: still running (it moves on by one stage at each refresh
# and ends in success), or ended: (kind of job, result, models as the log leaves them).
OUTCOMES = ("running", "failed", "aborted", "finished")
ENDED = {
    # the build script stops at the first model that fails
    "failed": ("freestyle", "FAILURE", STAGES[0]),
    # the pipeline builds its models side by side: the ones under way when it was stopped
    "aborted": ("pipeline", "ABORTED", STAGES[0][:2] + [("tuner-x2", "building"), ("combo2", "building")]),
    "finished": ("freestyle", "SUCCESS", STAGES[-1]),
}


# --slow: a slow line, over which the console log arrives at this many bytes a second, padded
# with build chatter to last as long as asked. The monitor gives up on an answer that stalls
# for its time-out, or that trickles in more slowly than 1 KiB/s, never on a steady slow one.
SLOW_LINE_BYTES = 4096
SLOW_LIMIT = 3600   # seconds: the padding is held in memory


def console(stage, slow=0, outcome="running"):
    from buildserver import sample_console
    if outcome == "running":
        text = sample_console(STAGES[min(stage, len(STAGES) - 1)], job=JOB1, images=len(MODELS))
    else:
        _, result, machines = ENDED[outcome]
        text = sample_console(machines, job=JOB1, result=result)
    return _padded(text, int(slow * SLOW_LINE_BYTES)) if slow else text


def _padded(text, size):
    """The log with `size` bytes of fetch chatter before its first model."""
    at = text.index("Compilazione per MACHINE=")
    at = text.rindex("\n", 0, at) + 1
    chatter, used, k = [], 0, 0
    while used < size:
        k += 1
        line = f"NOTE: recipe package-{k % 997}-1.0-r0: task do_fetch: Succeeded (mirror {k % 7})\n"
        chatter.append(line)
        used += len(line)
    return text[:at] + "".join(chatter) + text[at:]


def building(stage):
    return any(m[1] == "building" for m in STAGES[min(stage, len(STAGES) - 1)])


def add_jobs(server, slow=0, outcome="running"):
    """Job 1 holds the sample build as `outcome` says it stands, its console log sent over
    `slow` seconds when given; job 2 holds an older, finished one."""
    from buildserver import Job
    if outcome not in OUTCOMES:
        raise ValueError(f"the sample build is one of {', '.join(OUTCOMES)}, not {outcome!r}")
    kind, result, _ = ENDED.get(outcome, ("freestyle", None, None))
    # Started 100 minutes ago, with 140 expected: the summary line has the time left to show.
    started = int(time.time() * 1000) - 100 * 60000
    job = server.add_job(Job(name=JOB1, kind=kind, building=outcome == "running", number=BUILD_NUMBER,
                             console=console(0, slow, outcome), console_pace=slow or None,
                             timestamp=started, estimated_duration=140 * 60000))
    if result is not None:
        job.result = result
    server.add_job(Job(name=JOB2, number=OLDER_BUILD,
                       console=sample_console_older()))
    return job


def sample_console_older():
    from buildserver import sample_console
    return sample_console([("box4k", "done", 95, "2024-04-28 09:12:00")], start="2024-04-28 07:37:00", job=JOB2)


def move_on(job, stage):
    """The running build as it stands at refresh number `stage` (0 the first)."""
    job.console = console(stage, job.console_pace or 0)
    job.building = building(stage)


# Films of the stand-in movie database, and stream names as a playing file reports them.
MOVIES = [
    dict(id=41001, title="The Lighthouse Keeper", release_date="2019-10-04",
         overview="On a storm-beaten island a young woman keeps the light burning after her "
                  "father disappears, and learns what the sea took from him.",
         production_countries=[{"iso_3166_1": "IE", "name": "Ireland"}],
         genres=[{"id": 18, "name": "Drama"}, {"id": 9648, "name": "Mystery"}],
         cast=[{"name": "Aoife Brennan", "character": "Nora"},
               {"name": "Declan Moore", "character": "Tom"},
               {"name": "Siobhan Kerr", "character": "Mary"}]),
    dict(id=41002, title="Northern Signal", release_date="2021-02-12",
         overview="Two radio operators at a polar station pick up a broadcast that should not exist.",
         production_countries=[{"iso_3166_1": "NO", "name": "Norway"}],
         genres=[{"id": 878, "name": "Science Fiction"}, {"id": 53, "name": "Thriller"}],
         cast=[{"name": "Ingrid Solberg", "character": "Kari"},
               {"name": "Mats Haugen", "character": "Even"}]),
    dict(id=41003, title="Quiet Harbour", release_date="2016-06-24", overview="",
         production_countries=[{"iso_3166_1": "IT", "name": "Italy"}],
         genres=[{"id": 35, "name": "Comedy"}], cast=[]),
]

STREAMS = [
    "The Lighthouse Keeper (2019) 1080p",
    "Northern Signal 2021 HD",
    "Quiet Harbour",
    "No Such Film Anywhere",
]


def add_movies(db):
    from moviedb import Movie
    for fields in MOVIES:
        db.add_movie(Movie(**fields))
