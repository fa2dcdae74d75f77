"""Image captions with stand-in Transformers and PyTorch modules of both kinds: with built-in
Florence-2 classes the converted checkpoint from local files (at a commit when one is set), with
remote code only the original at a pinned commit; a failed load silent (also inside the PDF and
Word readers), the compatibility method, a failed half-load retried, unloading, and the two
tasks' results trimmed and joined."""

import sys
import types

import pytest
from PIL import Image

from vesk_retrieval import readers

REV = "0123456789abcdef0123456789abcdef01234567"
ORIGINAL, CONVERTED = "microsoft/Florence-2-base", "florence-community/Florence-2-base"
CAPTION, OCR = "<MORE_DETAILED_CAPTION>", "<OCR>"


class Dtype:
    def __init__(self, name, floating):
        self.name, self.is_floating_point = name, floating

    def __repr__(self):
        return self.name


class Tensor:
    def __init__(self, dtype, device="cpu"):
        self.dtype, self.device = dtype, device

    def to(self, device, dtype=None):
        return Tensor(dtype or self.dtype, device)


class World:
    """The stand-in framework and tensor library, with a log of what was asked."""

    def __init__(self, monkeypatch, cuda=False, builtin=True):
        self.log = []
        self.results = {CAPTION: "  a pump\n", OCR: "P-101 "}
        self.fail = {}
        self.cuda = cuda
        torch = types.ModuleType("torch")
        torch.float16, torch.float32, torch.int64 = (Dtype("float16", True), Dtype("float32", True),
                                                     Dtype("int64", False))
        torch.cuda = types.SimpleNamespace(is_available=lambda: self.cuda,
                                           empty_cache=lambda: self.log.append("empty_cache"))
        world = self

        class NoGrad:
            def __enter__(self):
                world.log.append("no_grad")

            def __exit__(self, *exc):
                world.log.append("grad")
        torch.no_grad = NoGrad

        def pad(data, widths, mode, value):
            return list(data) + [value] * widths[1]
        torch.nn = types.SimpleNamespace(functional=types.SimpleNamespace(pad=pad))
        self.torch = torch

        class PreTrainedModel:
            pass

        class Processor:
            def __call__(self, text, images, return_tensors):
                world.log.append(("inputs", text, images.mode, images.size, return_tensors))
                if text in world.fail:
                    raise world.fail[text]
                return {"input_ids": Tensor(torch.int64), "pixel_values": Tensor(torch.float32)}

            def batch_decode(self, generated, skip_special_tokens):
                assert skip_special_tokens is False
                return [generated["task"] + "-decoded"]

            def post_process_generation(self, text, task, image_size):
                world.log.append(("parse", text, task, image_size))
                return {task: world.results[task]}

        class Model(PreTrainedModel):
            def __init__(self):
                self.device = None
                self._dtype = None

            def to(self, device):
                self.device = device
                return self

            def eval(self):
                world.log.append("eval")

            def parameters(self):
                return iter([Tensor(self._dtype, self.device)])

            def generate(self, **kw):
                world.log.append(("generate", {k: (v.dtype.name, v.device) if isinstance(v, Tensor)
                                               else v for k, v in kw.items()}))
                return {"task": world.log[-2][1]}

        def loader(kind, make):
            def from_pretrained(model_id, **kw):
                world.log.append((kind, model_id, kw))
                if kind in world.fail:
                    err = world.fail.pop(kind)
                    raise err
                obj = make()
                if kind.endswith("Model") or "Generation" in kind:
                    obj._dtype = kw["dtype" if "Generation" in kind else "torch_dtype"]
                return obj
            return types.SimpleNamespace(from_pretrained=from_pretrained)

        tf = types.ModuleType("transformers")
        tf.PreTrainedModel = PreTrainedModel
        tf.AutoProcessor = loader("AutoProcessor", Processor)
        tf.AutoModelForCausalLM = loader("AutoModelForCausalLM", Model)
        if builtin:
            tf.Florence2Processor = loader("Florence2Processor", Processor)
            tf.Florence2ForConditionalGeneration = loader("Florence2ForConditionalGeneration", Model)
        self.tf = tf
        self.cached = set()  # (model, revision) whose files the Hugging Face cache holds

        def try_to_load_from_cache(repo_id, filename, revision=None):
            assert filename == "config.json"
            return f"/cache/{repo_id}/{filename}" if (repo_id, revision) in self.cached else None
        hub = types.ModuleType("huggingface_hub")
        hub.try_to_load_from_cache = try_to_load_from_cache
        monkeypatch.setitem(sys.modules, "huggingface_hub", hub)
        monkeypatch.setitem(sys.modules, "torch", torch)
        monkeypatch.setitem(sys.modules, "transformers", tf)
        monkeypatch.setattr(readers, "HAS_FLORENCE", True)
        monkeypatch.setattr(readers, "_FLORENCE_REVISION", REV)
        monkeypatch.setattr(readers, "_florence_model", None)
        monkeypatch.setattr(readers, "_florence_processor", None)

    def loads(self):
        return [e for e in self.log if isinstance(e, tuple) and "from_pretrained" not in e
                and e[0] in ("AutoProcessor", "AutoModelForCausalLM", "Florence2Processor",
                             "Florence2ForConditionalGeneration")]


@pytest.fixture
def world(monkeypatch):
    return World(monkeypatch)


RGB = Image.new("RGB", (64, 48), "white")


def test_caption_then_ocr_trimmed_and_joined(world):
    assert readers._caption_image(RGB) == "a pump\nP-101"
    generated = [e[1] for e in world.log if e[0] == "generate"]
    assert generated == [{"input_ids": ("int64", "cpu"), "pixel_values": ("float32", "cpu"),
                          "max_new_tokens": 512, "num_beams": 3}] * 2
    parsed = [e for e in world.log if e[0] == "parse"]
    assert [(p[2], p[3]) for p in parsed] == [(CAPTION, (64, 48)), (OCR, (64, 48))]
    assert world.log.count("no_grad") == world.log.count("grad") == 2


def test_built_in_classes_load_the_converted_checkpoint_from_local_files(world):
    assert readers._load_florence() is True
    (proc, model) = world.loads()
    assert proc == ("Florence2Processor", CONVERTED,
                    {"revision": REV, "local_files_only": True, "trust_remote_code": False})
    assert model[:2] == ("Florence2ForConditionalGeneration", CONVERTED)
    assert model[2] == {"dtype": world.torch.float32, "trust_remote_code": False,
                        "attn_implementation": "eager", "revision": REV, "local_files_only": True}
    assert readers._florence_model.device == "cpu" and "eval" in world.log


@pytest.mark.parametrize("folder, model", [(None, CONVERTED), ("/models/florence-2-base",
                                                                 "/models/florence-2-base")],
                         ids=["cache", "folder"])
def test_built_in_classes_need_no_revision(world, monkeypatch, capsys, folder, model):
    monkeypatch.setattr(readers, "_FLORENCE_REVISION", None)
    monkeypatch.setattr(readers, "_FLORENCE_MODEL_PATH", folder)
    assert readers._caption_image(RGB) == "a pump\nP-101"
    assert [(k, m, kw.get("revision"), kw["local_files_only"]) for k, m, kw in world.loads()] == [
        ("Florence2Processor", model, None, True), ("Florence2ForConditionalGeneration", model, None, True)]
    assert capsys.readouterr().out == ""


def test_remote_code_only_loads_the_original_at_the_pinned_commit(monkeypatch):
    world = World(monkeypatch, builtin=False)
    assert readers._load_florence() is True
    kinds = [(k, m, kw["trust_remote_code"], kw["local_files_only"], kw["revision"])
             for k, m, kw in world.loads()]
    assert kinds == [("AutoProcessor", ORIGINAL, True, True, REV),
                     ("AutoModelForCausalLM", ORIGINAL, True, True, REV)]


REVS = ["main", "0123abc", REV[:-1] + "g", REV.upper() + "0"]  # branch, short, not hex, long


def test_remote_code_only_without_a_commit_loads_nothing(monkeypatch, capsys):
    world = World(monkeypatch, builtin=False)
    monkeypatch.setattr(readers, "_FLORENCE_REVISION", None)
    assert readers._caption_image(RGB) == "" and readers._caption_image(RGB) == ""
    assert world.loads() == []
    assert capsys.readouterr() == ("", "")


def test_a_failed_load_is_silent(world, capsys):
    world.fail["Florence2ForConditionalGeneration"] = OSError(
        f"{CONVERTED} is not in the cache (test_a_failed_load)\nsecond line")
    assert readers._caption_image(RGB) == ""
    assert capsys.readouterr() == ("", "")


def documents_with_a_picture(folder):
    """A Word file and a PDF file, each holding one picture large enough to be described."""
    import docx
    picture = folder / "pump.png"
    Image.new("RGB", (160, 120), "navy").save(picture)
    word = docx.Document()
    word.add_paragraph("Pump room layout")
    word.add_picture(str(picture))
    word.save(folder / "pump.docx")
    Image.open(picture).save(folder / "pump.pdf")
    return folder / "pump.docx", folder / "pump.pdf"


@pytest.mark.skipif(not (readers.HAS_DOCX and readers.HAS_PYPDF), reason="python-docx or pypdf missing")
def test_documents_read_without_descriptions_print_nothing(world, monkeypatch, capsys, tmp_path):
    monkeypatch.setattr(readers, "HAS_OCR", False)
    docx_path, pdf_path = documents_with_a_picture(tmp_path)
    read = []
    for reader, path in ((readers.read_docx, docx_path), (readers.read_pdf, pdf_path)):
        world.fail["Florence2ForConditionalGeneration"] = OSError(f"{CONVERTED} is not in the cache")
        read.append(reader(str(path)))
    assert read[0] == ("Pump room layout", "docx") and read[1][1] == "pdf"
    assert len(world.loads()) == 4  # both pictures reached the load: no description, no message
    assert capsys.readouterr() == ("", "")


def test_no_load_at_a_revision_that_is_not_a_full_commit(monkeypatch, capsys):
    for builtin in (True, False):
        for rev in REVS:
            world = World(monkeypatch, builtin=builtin)
            monkeypatch.setattr(readers, "_FLORENCE_REVISION", rev)
            assert readers._load_florence() is False
            assert readers._caption_image(RGB) == ""
            assert world.loads() == []
    assert capsys.readouterr() == ("", "")


def test_flag_off_touches_nothing(world, monkeypatch):
    monkeypatch.setattr(readers, "HAS_FLORENCE", False)
    assert readers._load_florence() is False and readers._caption_image(RGB) == ""
    assert world.log == []


def test_no_tensor_library_loads_nothing(world, monkeypatch):
    monkeypatch.setitem(sys.modules, "torch", None)
    assert readers._load_florence() is False
    assert world.loads() == [] and readers._florence_processor is None


def test_one_load_for_two_captions_and_again_after_unload(world):
    readers._caption_image(RGB)
    readers._caption_image(RGB)
    assert len(world.loads()) == 2
    readers._unload_florence()
    assert readers._florence_model is None and readers._florence_processor is None
    assert "empty_cache" not in world.log  # no CUDA device
    readers._caption_image(RGB)
    assert len(world.loads()) == 4


def test_unload_with_nothing_loaded(world):
    readers._unload_florence()
    assert world.log == []


def test_failed_half_load_is_retried(world):
    world.fail["Florence2ForConditionalGeneration"] = MemoryError("no room")
    assert readers._caption_image(RGB) == ""
    assert readers._florence_processor is not None and readers._florence_model is None
    readers._unload_florence()  # half-loaded counts as unloaded
    assert readers._florence_processor is not None
    assert readers._caption_image(RGB) == "a pump\nP-101"
    assert [k for k, _, _ in world.loads()] == ["Florence2Processor",
                                                 "Florence2ForConditionalGeneration"] * 2


def test_cuda_device_and_half_precision(monkeypatch):
    world = World(monkeypatch, cuda=True)
    assert readers._caption_image(RGB) == "a pump\nP-101"
    assert world.loads()[1][2]["dtype"] is world.torch.float16
    generated = [e[1] for e in world.log if e[0] == "generate"][0]
    assert generated["pixel_values"] == ("float16", "cuda")
    assert generated["input_ids"] == ("int64", "cuda")
    readers._unload_florence()
    assert world.log[-1] == "empty_cache"


@pytest.mark.parametrize("results,expected", [
    ({CAPTION: "a pump", OCR: "  \n"}, "a pump"),
    ({CAPTION: " ", OCR: ""}, ""),
    ({CAPTION: "\n a \n", OCR: "\tb\t"}, "a\nb"),
    ({CAPTION: "", OCR: "only text"}, "only text"),
    ({CAPTION: {"labels": []}, OCR: "x"}, "{'labels': []}\nx"),
], ids=["blank_ocr", "both_blank", "trimmed", "ocr_alone", "map_printed"])
def test_results(world, results, expected):
    world.results = results
    assert readers._caption_image(RGB) == expected


def test_a_failing_second_task_drops_the_caption(world):
    world.fail[OCR] = RuntimeError("generation failed")
    assert readers._caption_image(RGB) == ""


@pytest.mark.parametrize("mode", ["L", "P", "RGBA"])
def test_images_are_converted_to_rgb(world, mode):
    readers._caption_image(Image.new(mode, (30, 20)))
    assert {e[2] for e in world.log if e[0] == "inputs"} == {"RGB"}


def test_a_path_is_opened_and_a_missing_one_gives_nothing(world, tmp_path):
    path = tmp_path / "photo.png"
    Image.new("L", (30, 20)).save(path)
    assert readers._caption_image(str(path)) == "a pump\nP-101"
    assert {e[3] for e in world.log if e[0] == "inputs"} == {(30, 20)}
    assert readers._caption_image(str(tmp_path / "missing.png")) == ""


def test_compatibility_method_installed_only_where_missing(world):
    assert readers._load_florence()
    base = world.tf.PreTrainedModel
    model = readers._florence_model
    out = types.SimpleNamespace(weight=None, bias=types.SimpleNamespace(data=[1, 2, 3, 4, 5],
                                                                        shape=(5,)),
                                out_features=5)
    emb = types.SimpleNamespace(weight=types.SimpleNamespace(shape=(8, 4)), num_embeddings=8)
    assert model._tie_or_clone_weights(out, emb) is None
    assert out.weight is emb.weight and out.bias.data == [1, 2, 3, 4, 5, 0, 0, 0]
    assert out.out_features == 8
    readers._unload_florence()
    assert "_tie_or_clone_weights" in vars(base)  # stays for the life of the process


def test_an_existing_method_is_kept(world):
    def own(self, a, b):
        return "own"
    world.tf.PreTrainedModel._tie_or_clone_weights = own
    assert readers._load_florence()
    assert world.tf.PreTrainedModel._tie_or_clone_weights is own


BUILT_IN_SETUP = ['  pip install torch "transformers>=4.56"',
                  "  hf download florence-community/Florence-2-base   (into the Hugging Face cache, "
                  "~/.cache/huggingface/hub)",
                  "  or put that checkpoint in a folder and set VESK_FLORENCE_MODEL to the folder"]
REMOTE_SETUP = ['  this transformers has no built-in Florence-2 classes: pip install '
                '"transformers>=4.56", or',
                "  huggingface-cli download microsoft/Florence-2-base --revision COMMIT",
                "  and set VESK_FLORENCE_REVISION to that full 40-character COMMIT (its own code runs)"]


def folder(tmp_path, *files):
    for name in files:
        (tmp_path / name).write_text("{}")
    return str(tmp_path)


READY = [
    # id, built-in classes, settings (revision, folder), cached (model, revision), setup printed
    ("not_in_the_cache", True, (REV, None), None, BUILT_IN_SETUP),
    ("cached_at_the_commit", True, (REV, None), (CONVERTED, REV), None),
    ("cached_at_another_commit", True, (None, None), (CONVERTED, REV), BUILT_IN_SETUP),
    ("folder_with_the_checkpoint", True, (None, "config.json"), None, None),
    ("empty_folder", True, (None, ""), (CONVERTED, None), BUILT_IN_SETUP),
    ("own_code_unpinned", False, (None, None), (ORIGINAL, None), REMOTE_SETUP),
    ("own_code_cached_at_the_commit", False, (REV, None), (ORIGINAL, REV), None),
]


@pytest.mark.parametrize("builtin, settings, cached, lines", [c[1:] for c in READY],
                         ids=[c[0] for c in READY])
def test_formats_says_what_captions_need_until_they_can_run(monkeypatch, capsys, tmp_path, builtin,
                                                             settings, cached, lines):
    world = World(monkeypatch, builtin=builtin)
    revision, files = settings
    monkeypatch.setattr(readers, "_FLORENCE_REVISION", revision)
    monkeypatch.setattr(readers, "_FLORENCE_MODEL_PATH",
                        None if files is None else folder(tmp_path, *filter(None, [files])))
    if cached:
        world.cached.add(cached)
    monkeypatch.setattr(sys, "argv", ["vesk-readers", "--formats"])
    readers._main()
    out = capsys.readouterr().out.split("\n")
    title = "Image captions (Florence-2), loaded from local files only:"
    if lines is None:
        assert title not in out and out[-2].startswith("  ")  # the report's own last line
    else:
        assert out[out.index(title) - 1:] == ["", title, *lines, ""]
    assert world.loads() == []  # asking loads nothing

