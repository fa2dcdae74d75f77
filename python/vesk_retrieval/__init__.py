"""vesk_retrieval: compiled core of a local document search and question-answering engine.

Each module of the package is a C++ extension module over one shared core library
(libvesk_core.so, installed beside them); `models` is the one pure-Python sibling.
"""

__version__ = "0.1.0"
