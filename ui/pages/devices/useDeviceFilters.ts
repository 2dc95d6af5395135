import { useDeferredValue, useEffect, useMemo, useState } from 'react';
import type { DeviceRecord } from '../../devices';
import * as devicePage from '../../operations/devicePage';

/** Search, filters, sort, view and paging of the device list. */
export function useDeviceFilters(list: DeviceRecord[]) {
  const [search, setSearch] = useState('');
  const [filters, setFilters] = useState(devicePage.allFilters);
  const [focusId, setFocusId] = useState<string | null>(null);
  const [sort, setSort] = useState<{ key: devicePage.SortKey; direction: devicePage.SortDirection }>({ key: 'name', direction: 'asc' });
  const [view, setView] = useState<'list' | 'grid'>('list');
  const [pageSize, setPageSize] = useState(10);
  const [page, setPage] = useState(1);

  // The filters' choices pass over every device: they follow the list after it is shown, not before.
  const optionsOf = useDeferredValue(list);
  const options = useMemo(() => devicePage.filterOptions(optionsOf), [optionsOf]);
  // A vendor family no device has any more resets its filter.
  useEffect(() => {
    if (optionsOf !== list) return;
    if (filters.vendor !== 'all' && !options.vendors.includes(filters.vendor as never)) setFilters((f) => ({ ...f, vendor: 'all' }));
  }, [options, optionsOf, list, filters.vendor]);

  const filtered = useMemo(
    () => devicePage.sortDevices(devicePage.filterDevices(list, { search, ...filters, focusId }), sort.key, sort.direction),
    [list, search, filters, focusId, sort],
  );
  const shown = devicePage.pageOf(filtered, page, pageSize);
  const pages = devicePage.pageCount(filtered.length, pageSize);
  useEffect(() => {
    if (page > pages) setPage(pages);
  }, [page, pages]);
  const stats = useMemo(() => devicePage.statistics(filtered), [filtered]);

  const changeSearch = (text: string) => {
    setSearch(text);
    setFocusId(null);
    setPage(1);
  };
  const changeFilter = (key: keyof typeof devicePage.allFilters, value: string) => {
    setFilters((f) => ({ ...f, [key]: value }));
    setFocusId(null);
    setPage(1);
  };

  return {
    search,
    setSearch,
    filters,
    setFilters,
    focusId,
    setFocusId,
    sort,
    setSort,
    view,
    setView,
    pageSize,
    setPageSize,
    page,
    setPage,
    options,
    filtered,
    shown,
    pages,
    stats,
    changeSearch,
    changeFilter,
  };
}
