"""JSON helpers of the host."""

import datetime
import json


def _default(obj):
    if isinstance(obj, (datetime.datetime, datetime.date)):
        return obj.isoformat()
    if hasattr(obj, "item"):
        return obj.item()
    return str(obj)


def convert_dict_to_json(dict_obj):
    return json.dumps(dict_obj, default=_default)


def convert_json_to_dict(json_str):
    if isinstance(json_str, bytes):
        json_str = json_str.decode("utf-8")
    return json.loads(json_str)
