// The router and the layout: loaded once a session exists, so the sign-in screen's first chunk carries neither
// the routing library nor the sidebar.
import { HashRouter } from 'react-router';
import { Layout, type LayoutProps } from './Layout';

export default function SignedInFrame(props: LayoutProps) {
  return (
    <HashRouter>
      <Layout {...props} />
    </HashRouter>
  );
}
