"""How a service name becomes the cleaned title and the search title, said plainly in Python
with the interpreter's own `re` and `str` methods, step after step and without any shortcut.
The tests hold the converter to it."""

import re

TAGS = [
    "sd", "hd", "fhd", "uhd", "4k", "vod", "1080p", "720p", "blueray", "x264", "aac", "ozlem",
    "hindi", "hdrip", "(cache)", "(kids)", "[3d-en]", "[iran-dubbed]", "imdb", "top250",
    "multi-audio", "multi-subs", "multi-sub", "[audio-pt]", "[nordic-subbed]", "[nordic-subbeb]",
]

CODES = ("ae al ar at ba be bg br cg ch cz da de dk ee en es ex-yu fi fr gr hr hu in ir it lt mk "
         "mx nl no pl pt ro rs ru se si sk tr uk us yu").split()

EXTENSIONS = ("mp2 mp3 ogg ts trp mts m2ts wav wave m3u pls e2pls mpg vob avi divx m4v mkv webm "
              "wma wmv 3g2 asf 3gp dts mov flac flv dat m4a mp4").split()

REP_NAME = (
    TAGS
    + [c + ":" for c in CODES]
    + ["[" + c + "]" for c in CODES]
    + ["-" + c + "-" for c in CODES]
    + ["|" + c + "|" for c in CODES]
    + ["(", ")", "[", "]", "u-", "3d", "-", "'"]
    + [" s%02d " % n for n in range(1, 17)]
    + ["e%02d" % n for n in range(1, 26)]
    + ["(", ")", "[", "]", "u-", "3d", "'", "#", "/"]
    + EXTENSIONS
    + [str(y) for y in range(1900, 2025)]
)

BAD_SUFFIX = [" " + c for c in (
    "de al nl pt pl ru ar ro gr fi no rs ba si mk ex-yu hr yu fr da es sw swe tr en uk").split()]

PREFIXES = [r"^\w{2}:", r"^\w{2}\|\w{2}\s", r"^\|[\w\-\|]*\|"]

FOLDS = [("[àáâãäå]", "a"), ("[èéêë]", "e"), ("[ìíîï]", "i"), ("[òóôõö]", "o"), ("[ùúûü]", "u"),
         ("[ýÿ]", "y")]

PARENTHESISED = r"\([^\(\)]*\)"

# One alternative a line, in the order they are tried; joined below into the one pattern.
_SEARCH_ALTERNATIVES = [
    r"([\(\[]).*?([\)\]])",
    r"(: odc.\d+)",
    r"(\d+: odc.\d+)",
    r"(\d+ odc.\d+)",
    r"(:)",
    r"( -(.*?).*)",
    r"(,)",
    r"!",
    r"/.*",
    r"\|\s[0-9]+\+",
    r"[0-9]+\+",
    r"\s\d{4}\Z",
    r"([\(\[\|].*?[\)\]\|])",
    r'("|"\.|"\,|\.)\s.+',
    r'"',
    r":",
    r"Премьера\.\s",
    r"(х|Х|м|М|т|Т|д|Д)/ф\s",
    r"(х|Х|м|М|т|Т|д|Д)/с\s",
    r"\s(с|С)(езон|ерия|-н|-я)\s.+",
    r"\s\d{1,3}\s(ч|ч\.|с\.|с)\s.+",
    r"\.\s\d{1,3}\s(ч|ч\.|с\.|с)\s.+",
    r"\s(ч|ч\.|с\.|с)\s\d{1,3}.+",
    r"\d{1,3}(-я|-й|\sс-н).+",
    r"",
]
SEARCH_NOISE = "|".join(_SEARCH_ALTERNATIVES)

assert len(REP_NAME) == 412 and len(BAD_SUFFIX) == 26 and len(_SEARCH_ALTERNATIVES) == 25


def drop_search_noise(text):
    """The last step on its own: every match of the search-title pattern removed."""
    return re.sub(SEARCH_NOISE, "", text)


def clean(text):
    """(cleaned title, search title) of a service name."""
    text = text.replace("\u00c2\u0086", "").replace("\u00c2\u0087", "")
    text = text.lower()
    if text.endswith(" the"):
        text = "the " + text.rsplit(" ", 1)[0]
    for pattern in PREFIXES:
        text = re.sub(pattern, "", text)
    for pattern, letter in FOLDS:
        text = re.sub(pattern, letter, text)
    n = 1
    while n:
        text, n = re.subn(PARENTHESISED, "", text)
    for entry in REP_NAME:
        text = text.replace(entry, "")
    for suffix in BAD_SUFFIX:
        if text.endswith(suffix):
            text = text[:len(text) - len(suffix)]
    text = text.replace("multi:", "").replace(".", " ").replace("_", " ").replace("  ", " ")
    text = text.replace("'", "")
    name = text.strip("-").strip()
    search = drop_search_noise(name).rstrip()
    return name, search
