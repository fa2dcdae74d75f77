"""Helpers of the admin route and page tests: uvicorn on 127.0.0.1 serving a FastAPI app with the
access middleware, the admin routes and small stand-ins for the host's status routes that the page
reads."""

from fastapi import FastAPI

from vesk_retrieval import enterprise
from test_enterprise_http import Server as _Server  # the middleware tests' uvicorn on 127.0.0.1

RT_STATS = {"enabled": True, "n_anchors": 1234, "n_docs": 56789, "build_time_ms": 12.3, "memory_mb": 4.56,
            "query_count": 7, "avg_bvh_ms": 1.0, "avg_bm25_ms": 2.0, "avg_keyword_ms": 0.5,
            "avg_fusion_ms": 0.25, "avg_total_ms": 3.75,
            "last_query": {"bvh_ms": 1, "bm25_ms": 2, "keyword_ms": 0.5, "fusion_ms": 0.25, "total_ms": 3.75,
                           "ray_consensus": {"three": 4, "two": 5, "one": 6},
                           "signal_contributions": {"bvh_pct": 20.0, "bm25_pct": 50.0, "keyword_pct": 30.0},
                           "candidates": {"bvh": 10, "bm25": 10, "keyword": 10, "fused": 15}}}


def admin_app(store):
    """The host as the admin layer expects it: middleware, host status routes, admin routes."""
    app = FastAPI()
    app.middleware("http")(enterprise.enterprise_middleware(store))

    @app.get("/health")
    def health():
        return {"status": "ok", "chunks": 42}

    @app.get("/stats")
    def stats():
        return {"total_queries": 3, "avg_latency_ms": 12.6, "version": "0.1.0", "uptime_seconds": 600,
                "sources": 2, "reranker": False}

    @app.get("/config")
    def config():
        return {"provider": "ollama", "model": "tiny"}

    @app.get("/admin/rt-stats")
    def rt_stats():
        return RT_STATS

    enterprise.mount_admin_routes(app, store)
    return app


class Server(_Server):
    """uvicorn on a socket of 127.0.0.1, with its base URL."""

    def __init__(self):
        super().__init__()
        self.url = f"http://127.0.0.1:{self.port}"
