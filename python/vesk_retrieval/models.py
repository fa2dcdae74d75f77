"""Plain records shared by the package and its host."""

from __future__ import annotations

from dataclasses import dataclass


@dataclass(kw_only=True)
class Source:
    """One entry of a corpus store's source manifest, as listed by ``CorpusKeeper.get_sources``."""

    name: str
    type: str
    path: str
    chunks: int
    files: int
    ingested_at: str
    watch: bool = False
