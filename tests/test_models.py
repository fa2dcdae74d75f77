"""The Source record the corpus store lists its manifest entries as."""

import dataclasses

import pytest

from vesk_retrieval.models import Source


def test_source_takes_the_seven_manifest_fields_by_keyword():
    fields = dict(name="docs", type="folder", path="/d", chunks=3, files=2,
                  ingested_at="2026-01-01T00:00:00+00:00", watch=True)
    src = Source(**fields)
    assert dataclasses.asdict(src) == fields
    with pytest.raises(TypeError):
        Source("docs", "folder", "/d", 3, 2, "t", True)
