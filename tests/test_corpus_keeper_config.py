"""Project settings of vesk_retrieval.corpus_keeper: instructions, general keys and the
language-model record, whose API key never reaches corpus.db in the clear."""

import json
import os
import sqlite3
import stat

import pytest

from vesk_retrieval import corpus_keeper as ck

from corpus_fixtures import data_dir, store, _no_thread_outlives_its_test  # noqa: F401

KEY = "sk-live-7f3a9c-UNIQUE-SECRET"
RECORD = {"provider": "openai", "model": "m-1", "api_key": KEY, "base_url": "http://127.0.0.1:9",
          "temperature": 0.2, "max_tokens": 512}


@pytest.fixture(autouse=True)
def config_home(tmp_path, monkeypatch):
    """Key files go under the test's folder, never the user's."""
    home = tmp_path / "config-home"
    monkeypatch.setenv("XDG_CONFIG_HOME", str(home))
    monkeypatch.delenv("VESK_CONFIG_KEY", raising=False)
    return home


def stored_llm_text(store):
    return store._db.execute("SELECT value FROM project_config WHERE key = 'llm_config'").fetchone()[0]


def test_a_new_store_has_no_settings(store):
    assert store.get_project_instructions() == ""
    assert store.get_llm_config() is None
    assert store.get_project_config("anything") is None
    assert store.get_project_config("anything", "fallback") == "fallback"


def test_instructions_and_general_keys(store):
    store.set_project_instructions("first")
    store.set_project_instructions("second")
    assert store.get_project_instructions() == "second"
    assert store.get_project_config("instructions") == "second"
    store.set_project_instructions("")
    assert store.get_project_config("instructions", "fallback") == ""
    store.set_project_config("n", 5)
    assert store.get_project_config("n") == "5"


@pytest.mark.parametrize("write", [
    pytest.param(lambda s: s.set_project_instructions(None), id="instructions"),
    pytest.param(lambda s: s.set_project_config("k", None), id="general"),
])
def test_none_is_refused_and_the_row_stays(store, write):
    store.set_project_instructions("kept")
    store.set_project_config("k", "kept")
    with pytest.raises(sqlite3.IntegrityError):
        write(store)
    assert store.get_project_instructions() == "kept" and store.get_project_config("k") == "kept"
    store.set_project_config("after", "ok")  # the lock was released
    assert not store._db.in_transaction


def test_the_api_key_is_sealed_outside_the_database(store, data_dir, config_home):
    given = dict(RECORD)
    store.set_llm_config(given)
    assert given == RECORD  # the caller's record keeps its key
    text = stored_llm_text(store)
    assert KEY not in text and store.get_project_config("llm_config") == text
    assert list(json.loads(text)) == list(RECORD)
    assert text.startswith('{"provider": "openai", "model": "m-1", "api_key": "vesk-aead-v1:')
    assert store.get_llm_config() == RECORD
    store._db.execute("PRAGMA wal_checkpoint(FULL)")
    for f in data_dir.iterdir():
        assert KEY.encode() not in f.read_bytes(), f.name
    key_file = config_home / "vesk_retrieval" / "llm_config.key"
    assert stat.S_IMODE(key_file.stat().st_mode) == 0o600 and key_file.stat().st_size == 32
    # Two seals of one key differ (a fresh nonce each time).
    store.set_llm_config(RECORD)
    assert stored_llm_text(store) != text and store.get_llm_config() == RECORD


def test_the_secret_may_come_from_the_environment(store, monkeypatch, config_home):
    monkeypatch.setenv("VESK_CONFIG_KEY", "a long random passphrase")
    store.set_llm_config(RECORD)
    assert not config_home.exists()
    assert store.get_llm_config() == RECORD
    monkeypatch.setenv("VESK_CONFIG_KEY", "another passphrase")
    # Sealed under a secret that is gone: the record without its key, nothing raised or shown.
    assert store.get_llm_config() == {k: v for k, v in RECORD.items() if k != "api_key"}


@pytest.mark.parametrize("record", [
    pytest.param({"provider": "x", "model": "y"}, id="no-key"),
    pytest.param({"provider": "x", "api_key": ""}, id="empty-key"),
    pytest.param({"name": "é"}, id="non-ascii"),
])
def test_records_without_a_key_are_stored_as_given(store, record):
    store.set_llm_config(record)
    assert stored_llm_text(store) == json.dumps(record)
    assert store.get_llm_config() == record


def test_set_project_config_seals_a_key_given_as_text(store):
    store.set_project_config("llm_config", json.dumps({"api_key": KEY, "model": "m"}))
    assert KEY not in stored_llm_text(store)
    assert store.get_llm_config() == {"api_key": KEY, "model": "m"}
    store.set_project_config("llm_config", '{"model": "plain"}')
    assert stored_llm_text(store) == '{"model": "plain"}'
    store.set_project_config("llm_config", "not json")
    assert store.get_llm_config() is None


def test_a_record_json_cannot_hold_fails_and_the_old_one_stays(store):
    store.set_llm_config(RECORD)
    with pytest.raises(TypeError):
        store.set_llm_config({"api_key": KEY, "bad": object()})
    with pytest.raises(TypeError):
        store.set_llm_config({"c": {1, 2}})
    assert store.get_llm_config() == RECORD


def test_no_key_in_lines_or_errors(store, capsys):
    store.set_llm_config(RECORD)
    try:
        store.set_llm_config({"api_key": KEY, "bad": object()})
    except TypeError as e:
        assert KEY not in str(e) and KEY not in repr(e)
    assert KEY not in capsys.readouterr().out
    assert KEY not in repr(store.get_project_config("llm_config"))
    assert os.environ.get("VESK_CONFIG_KEY") is None
