from kavrix.data.base_data_source.data_source import BaseDataSource  # noqa: F401
