"""The cleaned title and the search title the converter makes of a service name.

The converter is compared with the plain-Python statement in cleaning_oracle.py; a few
names cleaned by hand keep the statement itself honest."""

import re
import time

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import cleaning_oracle as oracle
from conftest import API_KEY, examples, load_fresh, write_config
from descr_support import CONVERTER


@pytest.fixture(scope="module")
def converter_class(tmp_path_factory):
    # The cleaning needs no server: any well-formed configuration loads the module.
    from hostsim import Host
    host = Host()
    try:
        cfg = write_config(tmp_path_factory.mktemp("cfg") / "talvo.conf", movie_url="http://127.0.0.1:9",
                           api_key=API_KEY)
        return load_fresh(CONVERTER, cfg).TalvoDescr
    finally:
        host.close()


@pytest.fixture(scope="module")
def clean(converter_class):
    return converter_class._clean


# Worked out by hand, step by step.
BY_HAND = [
    ("", ("", "")),
    ("   ", ("", "")),
    ("The.Matrix.1999.1080p.mkv", ("the matrix", "the matrix")),
    # the trailing article goes to the front before the comma is seen
    ("Matrix, The", ("the matrix,", "the matrix")),
    # inner part in the first pass, outer part in the second
    ("Film (Director's Cut (2001)) HD", ("film", "film")),
    # unmatched parentheses outlive the parenthesised parts and keep "s" and "d" apart
    # until the "sd" tag has had its turn
    ("Film s)d (x", ("film sd x", "film sd x")),
    # "hd" comes before "fhd" in the list and leaves the "f"
    ("DE: Der Untergang 2004 FHD", ("der untergang f", "der untergang f")),
    ("Breaking.Bad.S01E02.720p.mkv", ("breaking bad s01", "breaking bad s01")),
    ("Барвиха 2 сезон 5 серия", ("барвиха 2 сезон 5 серия", "барвиха 2")),
    ("Na Wspólnej: odc.3450", ("na wspolnej: odc 3450", "na wspolnej")),
    ('Kino "Ogon" 16+', ('kino "ogon" 16+', "kino ogon")),
    ("🎬 Film 😀", ("🎬 film 😀", "🎬 film 😀")),
    # the inner code goes too only when its entry comes later in the suffix list
    ("Film EN DE", ("film", "film")),
    ("Film DE EN", ("film de", "film de")),
]


@pytest.mark.parametrize("name, expected", BY_HAND)
def test_names_cleaned_by_hand(clean, name, expected):
    assert oracle.clean(name) == expected
    assert clean(name) == expected


# Names of real streams and files, of as many kinds as playlists and recordings produce.
REAL_NAMES = [
    # country and language prefixes, tags around titles
    "UK: The Crown S04 E03 FHD", "DE|EN The Lion King", "|FR| Les Intouchables (2011)",
    "|EX-YU|-|HR| Ljudožder vegetarijanac", "PL: Kiler 1997", "IT: La vita è bella [IT] 1997 HD",
    "[Nordic-Subbed] Jagten 2012", "[IRAN-DUBBED] Inception 2010", "AR: الرسالة 1976",
    "NL-Zwartboek-NL", "multi: Amélie [MULTI-SUBS] 2001 UHD 4K", "ES: El laberinto del fauno (2006) [ES]",
    "TR: Babam ve Oğlum 2005 720p", "EN: Top250 IMDB The Godfather 1972",
    # quality tags and extensions
    "The.Dark.Knight.2008.1080p.BluRay.x264.AAC.mp4", "Blade_Runner_2049_HDRip.avi",
    "Alien.1979.Directors.Cut.720p.mkv", "Up.2009.WEBRip.x264.m4v", "movie.ts", "recording.m2ts",
    "Jaws (1975) [3D-EN].mov", "Concert-Live-2019.flac", "Aladdin.1992.VOD.HD.webm",
    # season and episode markers
    "Dark s01 e05", "Friends S05E14 (Kids)", "Sherlock - s02 - e03 - The Reichenbach Fall",
    "Doctor Who S10E01 Smile 720p", "The Office US s03e10",
    # years and age marks
    "Nosferatu 1922", "Metropolis (1927) 12+", "Shrek 2 | 6+", "Taxi Driver 1976 18+",
    "2001: A Space Odyssey", "Blade Runner 2049", "1917 (2019)",
    # trailing articles
    "Godfather, The", "Breathe", "Matrix the", "Seethe", "ANIMATRIX THE",
    # Cyrillic programme words
    "Премьера. Мастер и Маргарита", "х/ф Брат 2", "Т/с Кухня 3 сезон 12 серия", "м/ф Ну, погоди!",
    "Д/с Планета Земля", "Сваты 5 с. Серия 3", "Интерны 1 ч 2", "Уральские пельмени 12-й выпуск",
    "Папины дочки, 2-я серия", "Универ. 5 с. новая общага", "Кино: \"Брат\", 1997",
    # Polish episode words
    "M jak miłość: odc.1723", "Klan 3456 odc.12", "Barwy szczęścia 2345: odc.2346",
    "Pierwsza miłość - odc. 3210",
    # quotes, colons, slashes, vertical bars
    'Film "Die Hard", dokument', '"Heat". Crime drama', "Star Wars: Episode IV / A New Hope",
    "Movie | 16+ extra", "Ocean's Eleven", "Amélie! The Fabulous", "M*A*S*H #1",
    # nested and unbalanced parentheses, brackets
    "Film ((a) b (c)) end", "Unclosed (paren tail", "closed) early (x)", "[a (b] c) d", "((()))",
    # accents and other scripts
    "Ça tourne à Manhattan", "Señor Ñandú", "Ærø øst", "Straße", "İstanbul Hatırası", "ÀÉÎÕÜÝ",
    "ΆΛΦΑ", "東京物語 1953", "दिलवाले दुल्हनिया ले जाएंगे hindi",
    # encoding debris, blanks, control and non-BMP characters
    "Ã\u00c2\u0086Film\u00c2\u0087", "\t\n", " - ", "--", "\u00a0Film\u2003", "Film\x00",
    "𝔉𝔦𝔩𝔪 2020", "🎬🎬", "a\U0010ffffb", "\ud800lone surrogate",
]


@pytest.mark.parametrize("name", REAL_NAMES)
def test_real_names_clean_as_stated(clean, name):
    assert clean(name) == oracle.clean(name)


def test_removal_and_suffix_lists(converter_class):
    assert list(converter_class._rep_name) == oracle.REP_NAME
    assert list(converter_class._bad_suffix) == oracle.BAD_SUFFIX


@pytest.mark.parametrize("hook", ["_clean", "_drop_search_noise"])
@pytest.mark.parametrize("bad", [None, b"bytes", 42, ["list"]])
def test_a_name_that_is_not_str_raises_type_error(converter_class, hook, bad):
    with pytest.raises(TypeError):
        getattr(converter_class, hook)(bad)


# Pieces that each step reacts to, so that generated names reach every branch.
PIECES = sorted(set(oracle.REP_NAME + oracle.BAD_SUFFIX + [
    " the", "the", "multi:", ".", "_", "  ", " ", "'", "-", '"', '",', '".', ",", ":", "!", "|", "/",
    "(", ")", "[", "]", "12+", "| 6+", ": odc.", " odc.", "odc", "Премьера. ", "х/ф ", "Т/с ", " сезон ",
    " серия ", " с-н ", " 3 ч ", " ч. 12", "-я", "-й", "à", "É", "ÿ", "\u00c2\u0086", "\u00c2\u0087",
    "de:", "en|de ", "|fr|", "1999", "2024", "2025", "1899", "\t", "\n", "\u00a0", "😀", "film", "Film",
]))


@settings(max_examples=examples(400), deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(st.lists(st.one_of(st.sampled_from(PIECES), st.text(max_size=3)), max_size=12).map("".join))
def test_generated_mixes_of_list_entries(clean, name):
    assert clean(name) == oracle.clean(name)


@settings(max_examples=examples(300), deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(st.text(alphabet=st.characters(blacklist_categories=()), max_size=40))
def test_any_text_including_non_bmp(clean, name):
    assert clean(name) == oracle.clean(name)


_ENTRY = "|".join(re.escape(e) for e in sorted(set(oracle.REP_NAME), key=len, reverse=True))


@settings(max_examples=examples(200), deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(st.from_regex(rf"\A(?:\w{{2}}: |\|\w{{2}}\| )?(?:(?:{_ENTRY})[ ._\-]?\w{{0,4}}[ ._]?){{1,6}}\Z"))
def test_generated_tag_soup(clean, name):
    assert clean(name) == oracle.clean(name)


# The search-title step on any text, not only on the cleaned titles the steps before it
# leave: with brackets, hyphens, periods, slashes, line feeds, upper case and digits of
# other scripts, every alternative of the pattern and each way it can fail is reached.
NOISE_PIECES = [
    "(", ")", "[", "]", "|", ":", ",", "!", "/", "+", ".", "-", '"', " ", "\t", "\n", "\u00a0", "\u2003",
    " -", ": odc", ": odc.", " odc.", "odc", "1", "12", "123", "1234", "\u0663", "\u0663\u0664", "\u0e51",
    "x", "Премьера. ", "Премьера.", "х/ф ", "Т/с ", "м/с", "д/ф", " сезон ", " Серия ", " с-н ", " С-я ",
    " с-", " 3 ч ", " 12 ч. ", " ч. 12", " с 5", " с. ", "ч", "с", "-я", "-й", "7+", "| 16+", "|\t3+", '". ',
    '", ', ". ", "\x00", "😀", "\ud800",
]


@settings(max_examples=examples(1500), deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(st.lists(st.one_of(st.sampled_from(NOISE_PIECES), st.text(max_size=2)), max_size=16).map("".join))
def test_search_noise_on_any_text(converter_class, text):
    assert converter_class._drop_search_noise(text) == oracle.drop_search_noise(text)


# Long runs of digits (of one script or several), nested and unbalanced parentheses:
# what the hand-written steps handle differently from the patterns they stand for.
RUN_PIECES = st.one_of(
    st.builds(lambda d, k: d * k, st.sampled_from(["7", "1", "\u0663", "19", "2024", "0"]), st.integers(1, 300)),
    st.builds(lambda k, inner: "(" * k + inner + ")" * k, st.integers(1, 60), st.sampled_from(["", "x", "1999"])),
    st.sampled_from(["(", ")", "((", "))", ")(", " ", "+", ": odc.", " odc.", " ", "| ", "-я", " с-н", " ч ", "a"]),
    st.sampled_from(oracle.REP_NAME),
    # a list entry broken up by a parenthesis, which stays there until its own turn, or
    # by a parenthesised part, which goes before the list does
    st.builds(lambda e, i, p: e[:i] + p + e[i:], st.sampled_from(oracle.REP_NAME), st.integers(1, 4),
              st.sampled_from(["(", ")", "((", "))", "()", "(x)", "((1999) x)"])),
)


@settings(max_examples=examples(400), deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(st.lists(RUN_PIECES, max_size=8).map("".join))
def test_digit_runs_and_nested_parentheses(clean, name):
    assert clean(name) == oracle.clean(name)


def _best_time(fn, text, repeat=3):
    best = float("inf")
    for _ in range(repeat):
        start = time.process_time()
        fn(text)
        best = min(best, time.process_time() - start)
    return best


LONG = 200_000

# Each of these costs the interpreter's patterns time that grows with the square of its
# length (a 30,000-character run of digits took 16 s): the digits in the search-title
# pattern, the nested parentheses in the passes over the parenthesised parts, the
# unclosed brackets in the pattern on its own (in a whole cleaning the brackets are gone
# before it). Cleaned in linear time, each is about as quick as an ordinary name.
ADVERSARIAL = {
    "digits": "7" * LONG,
    "digits of two scripts": "1\u0663" * (LONG // 2),
    "bar, space and digits": "| " + "1" * LONG,
    "nested parentheses": "(" * (LONG // 2) + ")" * (LONG // 2),
    "unclosed brackets": "([|" * (LONG // 3),
}


@pytest.mark.parametrize("hook", ["_clean", "_drop_search_noise"])
@pytest.mark.parametrize("kind", ADVERSARIAL)
def test_long_adversarial_name_cleans_in_linear_time(converter_class, hook, kind):
    # Measured against an ordinary name of the same length on the same machine, so that
    # a slow or emulated processor moves both alike; quadratic time would be thousands
    # of times slower, not a few.
    fn = getattr(converter_class, hook)
    name = ADVERSARIAL[kind]
    ordinary = ("The.Dark.Knight.2008.1080p.BluRay.x264.AAC.mp4 " * (LONG // 40))[:len(name)]
    assert _best_time(fn, name) <= 10 * _best_time(fn, ordinary) + 0.05
